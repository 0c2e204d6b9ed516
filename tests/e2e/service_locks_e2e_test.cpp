// The real qnsvr32 and qnguard against other processes holding their locks:
// another account may not open the locks at all (an installation under a
// root any account can walk), and a start that cannot take the service's lock
// says so instead of reporting a start that did not happen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/service_state.h"
#include "platform/service_control.h"
#include "support/scoped_root.h"
#include "support/server_process.h"
#include "support/service_helpers.h"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace svc = qn::svc;

namespace {

constexpr const char* kServer = "QuillnetServer";
constexpr const char* kGuardian = "QuillnetGuardian";

qn::svctest::RunResult RunVerb(const char* program, const std::string& arg,
                               std::chrono::milliseconds limit = 30s) {
  return qn::svctest::RunProgram({fs::canonical(fs::path(QN_BIN_DIR) / program).string(), arg},
                                 limit);
}

// This test program again, holding a read lock (QN_TEST_LOCK_OFD: of an open
// file description, else of the process) until it is killed.
int HoldReadLock() {
  const char* file = std::getenv("QN_TEST_LOCK_FILE");
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  if (fd < 0 || ::fcntl(fd, std::getenv("QN_TEST_LOCK_OFD") ? F_OFD_SETLK : F_SETLK, &fl) != 0)
    return 1;
  std::ofstream(std::string(file) + ".held") << "held\n";
  ::pause();
  return 0;
}
const bool g_readLock = qn::svctest::RegisterHelperMode("readlock", HoldReadLock);

// A program that holds a lock for the test; killed when the object goes.
class Holder {
 public:
  explicit Holder(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn(&pid_, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~Holder() {
    if (Ended()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Ended() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
};

bool FlockHeld(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (fd >= 0) ::close(fd);
  return held;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An installation as an operator makes one: a root of his own that any
// account may walk, the server on a free port, both services installed.
class ServiceLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.path().c_str(), 0755);
    port_ = qn::test::FindFreePort();
    qn::test::WriteRegistry(root_.path().string(),
                            {{"General", {qn::test::DwordLine("Port", port_)}},
                             {"Guardian", {qn::test::DwordLine("SecDelayBeforeCheck", 1)}}});
    fs::create_directories(root_.path() / "var/lib/quillnet");
    ASSERT_EQ(RunVerb("qnsvr32", "-install").exitCode, 0);
    ASSERT_EQ(RunVerb("qnguard", "-install").exitCode, 0);
  }
  void TearDown() override { StopBoth(); }
  // The guardian first: once it has gone it starts no server.
  void StopBoth() {
    RunVerb("qnguard", "-stop");
    EXPECT_EQ(svc::EndServiceProcess(kGuardian, 5s), svc::kOk);
    RunVerb("qnsvr32", "-stop");
    EXPECT_EQ(svc::EndServiceProcess(kServer, 5s), svc::kOk);
  }

  qn::test::ScopedRoot root_;
  uint16_t port_ = 0;
};

TEST_F(ServiceLocksTest, AnotherAccountCannotHoldTheLocksThatStartsAndInstallsTake) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  struct Case {
    const char* file;
    const char* program;
    const char* arg;
  };
  for (const Case& c : {Case{"run/quillnet/quillnetserver.start", "qnsvr32", "-start"},
                        Case{"run/quillnet/quillnetguardian.start", "qnguard", "-start"},
                        Case{"etc/quillnet/registry.reg.lock", "qnsvr32", "-install"},
                        Case{"etc/quillnet/registry.reg.lock", "qnguard", "-install"}}) {
    SCOPED_TRACE(std::string(c.program) + " " + c.arg + " against " + c.file);
    // The program makes its files, as at every first run.
    ASSERT_EQ(RunVerb(c.program, c.arg).exitCode, 0);
    StopBoth();
    const fs::path file = root_.path() / c.file;
    Holder nobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "/usr/bin/flock", "-s", file.string(), "/bin/sleep", "120"});
    ASSERT_TRUE(qn::svctest::WaitUntil([&] { return nobody.Ended() || FlockHeld(file); }, 10s));
    EXPECT_TRUE(nobody.Ended()) << "another account holds " << file;

    const auto run = RunVerb(c.program, c.arg, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    StopBoth();
  }
}

TEST_F(ServiceLocksTest, AnEarlierInstallationIsClosedToOthersAtTheNextInstallOrStart) {
  const fs::path etc = root_.path() / "etc/quillnet";
  const fs::path run = root_.path() / "run/quillnet";
  for (const auto& [program, arg] : {std::pair{"qnsvr32", "-install"}, {"qnguard", "-install"},
                                     {"qnsvr32", "-start"}, {"qnguard", "-start"}}) {
    SCOPED_TRACE(std::string(program) + " " + arg);
    // What an earlier version left: folders 0755, locks and status 0644.
    fs::create_directories(run);
    for (const char* name : {"quillnetserver.start", "quillnetserver.lock", "quillnetserver.status",
                             "quillnetguardian.start", "quillnetguardian.lock"}) {
      std::ofstream(run / name, std::ios::app);
      ::chmod((run / name).c_str(), 0644);
    }
    ::chmod((etc / "registry.reg.lock").c_str(), 0644);
    ::chmod(etc.c_str(), 0755);
    ::chmod(run.c_str(), 0755);

    const auto result = RunVerb(program, arg);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const fs::path& dir : {etc, run}) {
      EXPECT_EQ(ModeOf(dir), 0700u) << dir;
      for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(ModeOf(entry.path()) & 077, 0u) << entry.path();
    }
    StopBoth();
  }
}

// A read lock of another process on the server's lock, of both kinds, on a
// fresh root and beside a status file; then the guardian meets one.
TEST_F(ServiceLocksTest, AStartThatCannotTakeTheServiceLockFailsWithTheReason) {
  const fs::path lock = svc::ServiceStateFile(kServer, ".lock");
  const std::string self = qn::svctest::SelfImagePath();
  auto holdReadLock = [&](bool ofd) {
    ::setenv("QN_TEST_SERVICE_HELPER", "readlock", 1);
    ::setenv("QN_TEST_LOCK_FILE", lock.c_str(), 1);
    if (ofd) ::setenv("QN_TEST_LOCK_OFD", "1", 1);
    auto holder = std::make_unique<Holder>(std::vector<std::string>{self.substr(1, self.size() - 2)});
    for (const char* name : {"QN_TEST_SERVICE_HELPER", "QN_TEST_LOCK_FILE", "QN_TEST_LOCK_OFD"})
      ::unsetenv(name);
    EXPECT_TRUE(qn::svctest::WaitUntil([&] { return fs::exists(lock.string() + ".held"); }, 10s));
    fs::remove(lock.string() + ".held");
    return holder;
  };
  for (const bool ofd : {true, false}) {
    for (const bool statusFile : {false, true}) {
      SCOPED_TRACE(std::string(ofd ? "OFD" : "POSIX") + (statusFile ? ", status file" : ", fresh"));
      fs::remove_all(lock.parent_path());
      if (statusFile) {
        ASSERT_EQ(RunVerb("qnsvr32", "-start").exitCode, 0);
        StopBoth();
      } else {
        fs::create_directories(lock.parent_path());
        std::ofstream{lock};
      }
      auto holder = holdReadLock(ofd);
      const auto begin = std::chrono::steady_clock::now();
      const auto run = RunVerb("qnsvr32", "-start");
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find("QuillnetServer: -start failed: "), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("(error 33)\n" + lock.string() + " is locked by"), std::string::npos)
          << run.output;
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
      EXPECT_EQ(RunVerb("qnsvr32", "-status").output, "QuillnetServer: stopped\n");

      // Once the lock is free the start works, and a second start of the
      // running server is no failure.
      holder.reset();
      EXPECT_EQ(RunVerb("qnsvr32", "-start").exitCode, 0);
      EXPECT_EQ(RunVerb("qnsvr32", "-start").exitCode, 0);
      EXPECT_EQ(GetServiceState(kServer), 4u);
      StopBoth();
    }
  }

  // The guardian's starts fail the same way, each said, and it gives up.
  auto holder = holdReadLock(true);
  const auto guardian = RunVerb("qnguard", "-sa", 60s);
  EXPECT_EQ(guardian.exitCode, 3) << guardian.output;
  EXPECT_NE(guardian.output.find(lock.string() + " is locked by another program"), std::string::npos)
      << guardian.output;
  EXPECT_NE(guardian.output.find("QuillnetServer could not be started: "), std::string::npos)
      << guardian.output;
  EXPECT_NE(guardian.output.find("(error 33)"), std::string::npos) << guardian.output;
  EXPECT_FALSE(holder->Ended()) << "the holder is not the guardian's to end";
}

}  // namespace
