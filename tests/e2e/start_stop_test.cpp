// Stops that reach the real server while it starts: SIGTERM or SIGINT at any
// moment between the program running its own code (from the first line of
// main) and its listener being open ends it with its normal stop, whatever it
// was doing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/member_install.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using qn::test::MemberInstall;
using qn::test::ServerProcess;
using qn::test::StorageMode;
using Clock = std::chrono::steady_clock;

size_t Threads(pid_t pid) {
  std::error_code ec;
  size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++count;
  return count;
}

// Until the program's own code runs (its service thread is up), a signal
// meets the loader, which no program can answer.
bool AwaitOwnCode(ServerProcess& server) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Threads(server.pid()) < 2) {
    if (!server.IsRunning() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Tells when a program opens the registry file: the first thing its own code
// does is the installation check, which reads it. The folder is watched, as
// a registry write puts a new file in place.
class RegistryOpenWatch {
 public:
  RegistryOpenWatch() : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (m_fd >= 0) m_watch = ::inotify_add_watch(m_fd, (MemberInstall::Root() / "etc/quillnet").c_str(), IN_OPEN);
  }
  ~RegistryOpenWatch() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_watch >= 0; }
  // Forgets the opens so far: the next Await waits for a program started after.
  void Forget() { Opened(); }
  // True once the registry was opened; false when the program ended first.
  bool Await(ServerProcess& program) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      pollfd ready{m_fd, POLLIN, 0};
      if (::poll(&ready, 1, 10) == 1 && Opened()) return true;
      if (!program.IsRunning() || Clock::now() >= deadline) return false;
    }
  }

 private:
  // Reads the events that came; true when one was the registry's opening.
  bool Opened() {
    alignas(inotify_event) char events[4096];
    bool opened = false;
    for (ssize_t n; (n = ::read(m_fd, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string(event->name) == "registry.reg") opened = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened;
  }

  int m_fd;
  int m_watch = -1;
};

// What a stopped server must not leave: its status block, its sockets, and
// the side files of databases still open.
std::vector<std::string> LeftBehind() {
  std::vector<std::string> left;
  const std::string block = "/dev/shm/QuillnetSvrAndConnections." + qn::paths::RootTag();
  if (fs::exists(block)) left.push_back(block);
  std::error_code ec;
  for (auto it = fs::directory_iterator(MemberInstall::Root() / "run/quillnet", ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_socket()) left.push_back(it->path().filename());
  for (auto it = fs::directory_iterator(MemberInstall::Root() / "var/lib/quillnet", ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().string().ends_with("-wal")) left.push_back(it->path().filename());
  return left;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text;
}

TEST(StartUpStop, ASignalAtAnyMomentOfTheStartEndsTheServerCleanly) {
  const uint16_t port = qn::test::FindFreePort();
  MemberInstall install;
  std::string error;
  ASSERT_TRUE(install.Create(StorageMode::Access, port, &error)) << error;
  const std::string root = MemberInstall::Root().string();

  // How long a start takes from the program's own code to the listener.
  ServerProcess server;
  ASSERT_TRUE(server.Start("qnsvr32", {"-sa"}, root, 0));
  ASSERT_TRUE(AwaitOwnCode(server)) << server.StderrText();
  const auto running = Clock::now();
  while (!qn::test::IsPortListening(port)) {
    ASSERT_TRUE(server.IsRunning()) << server.StderrText();
    ASSERT_LT(Clock::now() - running, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto toListen = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - running);
  ASSERT_EQ(server.Stop(SIGTERM), 0) << server.StderrText();
  ASSERT_EQ(Joined(LeftBehind()), "");

  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<long> delay(0, toListen.count());
  RegistryOpenWatch registryOpened;
  ASSERT_TRUE(registryOpened.ok());
  // Starts for about 20 seconds, however slow the build; never fewer than 20.
  // Every other pair of them is stopped as soon as its own code has begun
  // (it opened the registry), before its service thread is up.
  const auto budget = Clock::now() + std::chrono::seconds(20);
  int starts = 0;
  for (; starts < 20 || (Clock::now() < budget && starts < 400); ++starts) {
    const int signal = starts % 2 == 0 ? SIGTERM : SIGINT;
    const bool early = starts % 4 < 2;
    const auto wait = std::chrono::microseconds(early ? 0 : delay(random));
    registryOpened.Forget();
    ASSERT_TRUE(server.Start("qnsvr32", {"-sa"}, root, 0));
    if (early)
      ASSERT_TRUE(registryOpened.Await(server)) << server.StderrText();
    else
      ASSERT_TRUE(AwaitOwnCode(server)) << server.StderrText();
    std::this_thread::sleep_for(wait);
    const int status = server.Stop(signal);
    const std::string when = early ? "as it opened its registry"
                                   : "after " + std::to_string(wait.count()) + " us of " + std::to_string(toListen.count());
    ASSERT_EQ(status, 0) << "start " << starts << ", signal " << signal << " " << when << ":\n" << server.StderrText();
    ASSERT_EQ(Joined(LeftBehind()), "") << "start " << starts << ", signal " << signal << " " << when;
  }
  RecordProperty("starts", starts);
}

// The guardian stand-alone: a stop at any moment from its own code to its
// first line (its watchdog thread has begun) ends it with its normal stop.
TEST(StartUpStop, ASignalAtAnyMomentOfTheGuardiansStartEndsItCleanly) {
  MemberInstall install;
  std::string error;
  ASSERT_TRUE(install.Create(StorageMode::Access, qn::test::FindFreePort(), &error)) << error;
  const std::string root = MemberInstall::Root().string();
  const auto started = [](ServerProcess& guardian) {
    return guardian.StderrText().find("Watching QuillnetServer") != std::string::npos;
  };

  ServerProcess guardian;
  ASSERT_TRUE(guardian.Start("qnguard", {"-sa"}, root, 0));
  const auto running = Clock::now();
  while (!started(guardian)) {
    ASSERT_TRUE(guardian.IsRunning()) << guardian.StderrText();
    ASSERT_LT(Clock::now() - running, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto toStart = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - running);
  ASSERT_EQ(guardian.Stop(SIGTERM), 0) << guardian.StderrText();

  std::mt19937 random{std::random_device{}()};
  // A third of the stops within the first half millisecond after the
  // watchdog's thread has begun, a third later.
  std::uniform_int_distribution<long> anyDelay(0, toStart.count());
  std::uniform_int_distribution<long> earlyDelay(0, std::min<long>(500, toStart.count()));
  // The last third as soon as its own code has begun (it opened the
  // registry), before the watchdog's thread is up.
  RegistryOpenWatch registryOpened;
  ASSERT_TRUE(registryOpened.ok());
  const auto budget = Clock::now() + std::chrono::seconds(10);
  for (int starts = 0; starts < 20 || (Clock::now() < budget && starts < 1000); ++starts) {
    const int signal = starts % 2 == 0 ? SIGTERM : SIGINT;
    const bool first = starts % 6 >= 4;
    const auto wait =
        std::chrono::microseconds(first ? 0 : starts % 6 < 2 ? earlyDelay(random) : anyDelay(random));
    registryOpened.Forget();
    ASSERT_TRUE(guardian.Start("qnguard", {"-sa"}, root, 0));
    if (first)
      ASSERT_TRUE(registryOpened.Await(guardian)) << guardian.StderrText();
    else
      ASSERT_TRUE(AwaitOwnCode(guardian)) << guardian.StderrText();
    std::this_thread::sleep_for(wait);
    const std::string when = first ? "as it opened its registry"
                                   : "after " + std::to_string(wait.count()) + " us of " + std::to_string(toStart.count());
    ASSERT_EQ(guardian.Stop(signal), 0) << "start " << starts << ", signal " << signal << " " << when << ":\n"
                                        << guardian.StderrText();
  }
}

}  // namespace
