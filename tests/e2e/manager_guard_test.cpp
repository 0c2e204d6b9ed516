// The real qnman32's single-copy guard in a private root: a first copy that
// still answers after other programs crowd its socket, locks that are not a
// live manager of this root, the lock and socket closed to other accounts,
// and a start without any display. Windows run on a private X server
// (Xvfb); the other accounts' tries run as user nobody through setpriv.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/scoped_root.h"
#include "support/server_process.h"
#include "support/service_helpers.h"
#include "support/x_display.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qn::test::ScopedEnv;

constexpr const char* kBase = "Quillnet NT Server Manager 2.10";
constexpr const char* kLockName = "Server Manager Mutex.lock";
constexpr const char* kSocketName = "Activate Server Manager";

int ConnectTo(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A backlog that never drains must not hang the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The peer closed the connection within the time.
bool ClosedByPeer(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(fds, fs::directory_iterator()));
}

// Under the sanitizers, qnman32 on X passes over what a system library of
// Qt's X11 connection does (see the file).
void SuppressXcbReports() {
  if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr && std::string(asan).find("suppressions") == std::string::npos)
    ::setenv("ASAN_OPTIONS", (std::string(asan) + ":suppressions=" QN_SOURCE_DIR "/tests/e2e/xcb_asan.supp").c_str(), 1);
}

class ManagerGuardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qn::test::XDisplay::ToolsAvailable()) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    ::unsetenv("QT_QPA_PLATFORM");
    SuppressXcbReports();
    ASSERT_TRUE(x_.Start());
  }
  void TearDown() override {
    for (auto* manager : {&first_, &second_, &elsewhere_})
      if (manager->IsRunning()) manager->Stop(SIGKILL);
    if (HasFailure()) ADD_FAILURE() << "first copy:\n" << FirstStderr() << "\nlater copy:\n" << second_.StderrText();
  }

  fs::path RunDir() const { return root_.path() / "run/quillnet"; }
  // Starts the first copy and waits for its window; its standard error is
  // kept apart from a later copy's.
  void StartFirst() {
    ASSERT_TRUE(first_.Start("qnman32", {}, root_.path().string(), 0));
    window_ = x_.FindWindow(std::string(kBase) + " (Stopped)", 60s).value_or("");
    ASSERT_FALSE(window_.empty()) << first_.StderrText();
    fs::rename(root_.path() / "qnman32.stderr", root_.path() / "first.stderr");
  }
  std::string FirstStderr() const {
    std::ifstream in(root_.path() / "first.stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Starts a later copy in this root, answers the box it shows with Return
  // and gives its exit code.
  int StartLaterAnsweringItsBox() {
    if (!second_.Start("qnman32", {}, root_.path().string(), 0)) return -1;
    const std::optional<std::string> box = x_.FindWindow(kBase, 60s);
    EXPECT_TRUE(box) << "no message box";
    if (box && x_.Xdotool({"windowfocus", "--sync", *box})) x_.Xdotool({"key", "Return"});
    return second_.Wait(30000);
  }
  bool Focused(const std::string& window) {
    return qn::svctest::WaitUntil([&] { return x_.Xdotool({"getwindowfocus"}).value_or("") == window; }, 20s);
  }

  qn::test::XDisplay x_;
  qn::test::ScopedRoot root_;
  qn::test::ServerProcess first_, second_, elsewhere_;
  std::string window_;
};

TEST_F(ManagerGuardOnXvfb, IdleConnectionsNeitherSilenceTheFirstCopyNorUseUpItsDescriptors) {
  StartFirst();
  // The common limit of open files.
  const rlimit common{1024, 1024};
  ASSERT_EQ(::prlimit(first_.pid(), RLIMIT_NOFILE, &common, nullptr), 0);

  std::vector<int> idle;
  for (int i = 0; i < 1020; ++i) {
    const int fd = ConnectTo(RunDir() / kSocketName);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1020u);
  // A connection that sends nothing is closed; the first keeps a few at most.
  EXPECT_TRUE(ClosedByPeer(idle.front(), 20000));
  EXPECT_TRUE(ClosedByPeer(idle.back(), 20000));
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return OpenDescriptors(first_.pid()) < 200; }, 20s))
      << OpenDescriptors(first_.pid()) << " descriptors";

  ASSERT_TRUE(second_.Start("qnman32", {}, root_.path().string(), 0));
  EXPECT_EQ(second_.Wait(30000), 0);
  EXPECT_TRUE(Focused(window_)) << "the first copy was not raised";
  EXPECT_TRUE(fs::exists(RunDir() / kSocketName));
  for (int fd : idle) ::close(fd);
}

TEST_F(ManagerGuardOnXvfb, ALockThatIsNoLiveManagerOfThisRootEndsNoStartInSilence) {
  // A lock file naming another root's live manager, as a copied or moved
  // installation has it: this root has no manager, so this copy runs.
  const fs::path other = root_.path() / "other";
  fs::create_directories(other);
  ASSERT_TRUE(elsewhere_.Start("qnman32", {}, other.string(), 0));
  ASSERT_TRUE(x_.FindWindow(std::string(kBase) + " (Stopped)", 60s)) << elsewhere_.StderrText();
  fs::create_directories(RunDir());
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::ofstream(RunDir() / kLockName) << elsewhere_.pid() << "\nqnman32\n" << host << "\n";
  ASSERT_TRUE(first_.Start("qnman32", {}, root_.path().string(), 0));
  ASSERT_TRUE(qn::svctest::WaitUntil([&] { return fs::exists(RunDir() / kSocketName); }, 30s));
  fs::rename(root_.path() / "qnman32.stderr", root_.path() / "first.stderr");
  EXPECT_TRUE(first_.IsRunning());
  ASSERT_TRUE(second_.Start("qnman32", {}, root_.path().string(), 0));
  EXPECT_EQ(second_.Wait(30000), 0);

  // A first copy that takes no request (frozen here) and a lock held by a
  // process that is no manager: a later start says why on standard error
  // and in a box, and ends with 1.
  ASSERT_TRUE(qn::svctest::FreezeProcess(first_.pid()));
  EXPECT_EQ(StartLaterAnsweringItsBox(), 1);
  EXPECT_NE(second_.StderrText().find("did not answer"), std::string::npos) << second_.StderrText();
  ::kill(first_.pid(), SIGCONT);
  first_.Stop(SIGKILL);

  const int held = ::open((RunDir() / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(StartLaterAnsweringItsBox(), 1);
  const std::string text = second_.StderrText();
  EXPECT_NE(text.find(std::string("qnman32: ") + (RunDir() / kLockName).string() + " is held by another process"),
            std::string::npos)
      << text;
  ::close(held);
}

// Runs `argv` as user nobody; its exit code and output.
qn::svctest::RunResult AsNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return qn::svctest::RunProgram(argv, 30s);
}

TEST(ManagerGuardForOtherAccounts, NobodyCanNeitherTakeTheLockNorReachTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as user nobody";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  struct Case {
    const char* name;
    // 0 for none; else run/quillnet as an earlier version (0755, with a
    // lock file 0644) or a hand (0777) left it.
    unsigned runMode;
  };
  for (const Case& c : {Case{"fresh root", 0}, Case{"earlier installation", 0755}, Case{"open run folder", 0777}}) {
    SCOPED_TRACE(c.name);
    qn::test::ScopedRoot root;
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path run = root.path() / "run/quillnet";
    const fs::path lock = run / kLockName;
    const fs::path socket = run / kSocketName;
    if (c.runMode != 0) {
      fs::create_directories(run);
      fs::permissions(root.path() / "run", fs::perms(0755));
      fs::permissions(run, fs::perms(c.runMode));
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      std::ofstream(lock) << "999999\nqnman32\n" << host << "\n";
      fs::permissions(lock, fs::perms(0644));
    }
    qn::test::ServerProcess manager;
    ASSERT_TRUE(manager.Start("qnman32", {}, root.path().string(), 0));
    ASSERT_TRUE(qn::svctest::WaitUntil([&] { return fs::exists(socket); }, 60s)) << manager.StderrText();
    EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms(0600));

    const auto connect = AsNobody({"perl", "-MIO::Socket::UNIX", "-e",
                                   "IO::Socket::UNIX->new(Peer => $ARGV[0]) or die qq($!\\n)", socket.string()});
    EXPECT_NE(connect.exitCode, 0) << "nobody reached the socket";
    EXPECT_NE(connect.output.find("Permission denied"), std::string::npos) << connect.output;
    // Killed, the manager leaves its lock file behind for the next start.
    manager.Stop(SIGKILL);
    const auto take = AsNobody({"flock", "-n", "-x", lock.string(), "true"});
    EXPECT_NE(take.exitCode, 0) << "nobody took the lock";
    EXPECT_NE(take.output.find("Permission denied"), std::string::npos) << take.output;
  }
}

TEST(ManagerWithoutDisplay, SaysSoInOneLineAndEndsWithOne) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const std::optional<std::string>& platform : {std::optional<std::string>(), std::optional<std::string>("xcb")}) {
    SCOPED_TRACE(platform.value_or("no QT_QPA_PLATFORM"));
    ScopedEnv qpa("QT_QPA_PLATFORM", platform);
    qn::test::ScopedRoot root;
    qn::test::ServerProcess program;
    ASSERT_TRUE(program.Start("qnman32", {}, root.path().string(), 0));
    EXPECT_EQ(program.Wait(30000), 1);
    const std::string text = program.StderrText();
    EXPECT_EQ(text.rfind("qnman32: cannot open a window: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(fs::exists(root.path() / "run/quillnet"));
  }
}

}  // namespace
