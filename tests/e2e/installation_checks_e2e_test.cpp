// What the real programs say about an installation they cannot use: a
// QN_ROOT that does not exist, a registry file they cannot read, and the
// message files that the install puts in place for the event sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_root.h"
#include "support/server_process.h"
#include "support/service_helpers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Bin(const char* program) {
  return fs::canonical(fs::path(QN_BIN_DIR) / program).string();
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
      {"mistyped", false, "the first line is neither REGEDIT4"},
      {"closed to the account", true, "Permission denied"},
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
    const auto run = qn::svctest::RunProgram(command, 3s);
    EXPECT_NE(run.output.find(registry.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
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
  const std::string complaint = "Can't find or load message DLL";

  const auto started = qn::svctest::RunProgram({Bin("qnsvr32"), "-start"}, 60s);
  ASSERT_EQ(started.exitCode, 0) << started.output;
  ASSERT_EQ(qn::svctest::RunProgram({Bin("qnsvr32"), "-stop"}, 60s).exitCode, 0);
  std::ifstream serverLog(root.path() / "run/quillnet/quillnetserver.log");
  const std::string logText((std::istreambuf_iterator<char>(serverLog)), {});
  EXPECT_EQ(logText.find(complaint), std::string::npos) << logText;

  // A broken installation still says so.
  fs::remove(system32 / "QNGuardEvents.DLL");
  const auto guardian = qn::svctest::RunProgram({Bin("qnguard"), "-sa"}, 2s);
  EXPECT_NE(guardian.output.find(complaint), std::string::npos) << guardian.output;
  ASSERT_EQ(qn::svctest::RunProgram({Bin("qnguard"), "-install"}, 30s).exitCode, 0);
  EXPECT_TRUE(fs::is_regular_file(system32 / "QNGuardEvents.DLL"));
  const auto mended = qn::svctest::RunProgram({Bin("qnguard"), "-sa"}, 2s);
  EXPECT_EQ(mended.output.find(complaint), std::string::npos) << mended.output;
  qn::svctest::KillServiceProcess("QuillnetServer");
}

}  // namespace
