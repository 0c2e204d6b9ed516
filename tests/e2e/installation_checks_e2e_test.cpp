// What the real programs say about an installation they cannot use: a
// QN_ROOT that does not exist, a registry file they cannot read, and the
// message files that the install puts in place for the event sources.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/service_control.h"
#include "support/scoped_root.h"
#include "support/server_process.h"
#include "support/service_helpers.h"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace svc = qn::svc;

namespace {

std::string Bin(const char* program) {
  return fs::canonical(fs::path(QN_BIN_DIR) / program).string();
}

// Runs a program that would run on until its output holds `text` (at most
// a minute), then ends it: what it said by then.
std::string OutputUntil(std::vector<std::string> argv, const std::string& text) {
  char name[] = "/tmp/qn-out-XXXXXX";
  const int out = ::mkstemp(name);
  ::unlink(name);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  pid_t pid = -1;
  ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string output;
  qn::svctest::WaitUntil(
      [&] {
        output.clear();
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(out, buf, sizeof buf, at)) > 0; at += n) output.append(buf, n);
        return output.find(text) != std::string::npos || ::waitpid(pid, nullptr, WNOHANG) == pid;
      },
      60s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out);
  return output;
}

TEST(InstallationChecks, ARootThatDoesNotExistIsNamedAndNothingIsCreated) {
  qn::test::ScopedRoot parent;  // puts QN_ROOT back at its end
  const fs::path missing = parent.path() / "no-such-root";
  ::setenv("QN_ROOT", missing.c_str(), 1);
  // The windows need no display: the programs end before they make one.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::vector<std::vector<std::string>> commands = {
      {Bin("qnsvr32"), "-start"},  {Bin("qnsvr32"), "-status"}, {Bin("qnsvr32"), "-stop"},
      {Bin("qnsvr32"), "-sa"},     {Bin("qnguard"), "-sa"},     {Bin("qnguard"), "-start"},
      {Bin("qnguard"), "-status"}, {Bin("qnconfig")},           {Bin("qnman32")},
      {Bin("qnauto"), "QuillnetServer.Monitor"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
    const auto run = qn::svctest::RunProgram(command, 15s);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("the installation folder " + missing.string() +
                              " (QN_ROOT) does not exist"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(missing));
    fs::remove_all(missing);
  }
}

TEST(InstallationChecks, ARegistryFileThatCannotBeReadIsNamedWithTheReason) {
  qn::test::ScopedRoot root;
  const fs::path registry = root.RegistryFile();
  fs::create_directories(registry.parent_path());
  ASSERT_EQ(qn::svctest::RunProgram({Bin("qnguard"), "-install"}, 30s).exitCode, 0);

  struct Case {
    const char* what;
    bool otherAccount;
    std::string reason;
  };
  const Case cases[] = {
      {"mistyped", false, ": the first line is neither REGEDIT4"},
      {"closed to the account", true, " cannot be read: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command{Bin("qnguard"), "-sa"};
    std::string copyDir;
    if (c.otherAccount) {
      if (::geteuid() != 0) {
        std::printf("skipped: running as another account needs root\n");
        continue;
      }
      // The program where the other account may run it; the installation
      // stays the owner's.
      char dir[] = "/tmp/qn-reg-XXXXXX";
      ASSERT_NE(::mkdtemp(dir), nullptr);
      copyDir = dir;
      fs::copy_file(command[0], copyDir + "/qnguard");
      ::chmod(dir, 0755);
      ::chmod((copyDir + "/qnguard").c_str(), 0755);
      ::chmod(root.path().c_str(), 0755);
      command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 copyDir + "/qnguard", "-sa"};
    } else {
      std::ofstream(registry, std::ios::trunc) << "settings the operator mistyped\n";
    }
    // Stand-alone it runs until stopped: what it says at its start is enough.
    const std::string output = OutputUntil(command, registry.string() + c.reason);
    EXPECT_NE(output.find(registry.string() + c.reason), std::string::npos) << output;
    if (!copyDir.empty()) fs::remove_all(copyDir);
  }
}

TEST(InstallationChecks, TheInstallPutsTheMessageFilesInPlace) {
  qn::test::ScopedRoot root;
  const uint16_t port = qn::test::FindFreePort();
  qn::test::WriteRegistry(root.path().string(), {{"General", {qn::test::DwordLine("Port", port)}}});
  ASSERT_EQ(qn::svctest::RunProgram({Bin("qnsvr32"), "-install"}, 30s).exitCode, 0);
  ASSERT_EQ(qn::svctest::RunProgram({Bin("qnguard"), "-install"}, 30s).exitCode, 0);
  const fs::path system32 = root.path() / "var/lib/quillnet/system/System32";
  for (const char* file : {"QNSvr32Events.DLL", "QNGuardEvents.DLL", "QNSvrMonEvents.DLL",
                           "QNHost32Events.DLL", "QNPerfEvents.DLL"}) {
    EXPECT_TRUE(fs::is_regular_file(system32 / file)) << file;
  }

  // Each service's log, from its start on: the source is opened before the
  // program connects to the service control, so before its start returns.
  auto logOfAStart = [&](const char* program, const char* service) {
    const uint64_t end = svc::ServiceOutputEnd(service);
    const auto started = qn::svctest::RunProgram({Bin(program), "-start"}, 60s);
    EXPECT_EQ(started.exitCode, 0) << started.output;
    qn::svctest::RunProgram({Bin(program), "-stop"}, 60s);
    for (const char* name : {"QuillnetGuardian", "QuillnetServer"})
      EXPECT_EQ(svc::EndServiceProcess(name, 10s), svc::kOk);
    return svc::ServiceOutputSince(service, end);
  };
  const std::string complaint = "Can't find or load message DLL";
  EXPECT_EQ(logOfAStart("qnsvr32", "QuillnetServer").find(complaint), std::string::npos);
  EXPECT_EQ(logOfAStart("qnguard", "QuillnetGuardian").find(complaint), std::string::npos);

  // A broken installation still says so, until the next install.
  fs::remove(system32 / "QNGuardEvents.DLL");
  EXPECT_NE(logOfAStart("qnguard", "QuillnetGuardian").find(complaint), std::string::npos);
  ASSERT_EQ(qn::svctest::RunProgram({Bin("qnguard"), "-install"}, 30s).exitCode, 0);
  EXPECT_EQ(logOfAStart("qnguard", "QuillnetGuardian").find(complaint), std::string::npos);
}

}  // namespace
