// Stops that reach the real server while it starts: SIGTERM or SIGINT at any
// moment between the program running its own code and its listener being
// open ends it with its normal stop, whatever it was doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
  // Starts for about 20 seconds, however slow the build; never fewer than 20.
  const auto budget = Clock::now() + std::chrono::seconds(20);
  int starts = 0;
  for (; starts < 20 || (Clock::now() < budget && starts < 400); ++starts) {
    const int signal = starts % 2 == 0 ? SIGTERM : SIGINT;
    const auto wait = std::chrono::microseconds(delay(random));
    ASSERT_TRUE(server.Start("qnsvr32", {"-sa"}, root, 0));
    ASSERT_TRUE(AwaitOwnCode(server)) << server.StderrText();
    std::this_thread::sleep_for(wait);
    const int status = server.Stop(signal);
    ASSERT_EQ(status, 0) << "start " << starts << ", signal " << signal << " after " << wait.count() << " us of "
                         << toListen.count() << ":\n"
                         << server.StderrText();
    ASSERT_EQ(Joined(LeftBehind()), "") << "start " << starts << ", signal " << signal << " after " << wait.count()
                                        << " us";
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
  // Half the stops within the first half millisecond, where the watchdog's
  // thread has just begun.
  std::uniform_int_distribution<long> anyDelay(0, toStart.count());
  std::uniform_int_distribution<long> earlyDelay(0, std::min<long>(500, toStart.count()));
  const auto budget = Clock::now() + std::chrono::seconds(10);
  for (int starts = 0; starts < 20 || (Clock::now() < budget && starts < 1000); ++starts) {
    const int signal = starts % 2 == 0 ? SIGTERM : SIGINT;
    const auto wait = std::chrono::microseconds(starts % 4 < 2 ? earlyDelay(random) : anyDelay(random));
    ASSERT_TRUE(guardian.Start("qnguard", {"-sa"}, root, 0));
    ASSERT_TRUE(AwaitOwnCode(guardian)) << guardian.StderrText();
    std::this_thread::sleep_for(wait);
    ASSERT_EQ(guardian.Stop(signal), 0) << "start " << starts << ", signal " << signal << " after "
                                        << wait.count() << " us of " << toStart.count() << ":\n"
                                        << guardian.StderrText();
  }
}

}  // namespace
