// The first copy's socket while its process has no descriptor left (the
// real program under crowding peers is tried in tests/e2e): it keeps
// listening, and a later copy still brings it to the front.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "support/offscreen_qt.h"
#include "support/scoped_root.h"
#include "tools/manager/qt/single_instance.h"

namespace qn::manager::test {
namespace {

bool SpinUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

size_t OpenDescriptors() {
  std::error_code ec;
  const std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

int Socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Connects while the event loop runs (the listener is on this thread).
bool Connect(int fd, const QString& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.toLocal8Bit().constData());
  return SpinUntil([&] {
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EISCONN;
  });
}

bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN);
}

// A later copy's claim, on a thread of its own while this one serves.
CSingleInstance::Outcome ClaimWhileServing(const QString& runDir) {
  auto later = std::async(std::launch::async, [runDir] { return CSingleInstance(runDir).Claim(); });
  SpinUntil([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
  return later.get();
}

TEST(SingleInstance, RunningOutOfDescriptorsNeverSilencesTheFirstCopy) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers check memory through a pipe of their own, which a process without descriptors "
                  "cannot make";
#endif
  qn::test::OffscreenApp();
  qn::test::ScopedRoot root;
  const QString runDir = QString::fromStdString((root.path() / "run/quillnet").string());
  CSingleInstance first(runDir);
  ASSERT_EQ(first.Claim(), CSingleInstance::Outcome::First);
  int activations = 0;
  ASSERT_TRUE(first.Listen([&] { ++activations; }));

  // Peers that come while the process has no descriptor left wait until
  // one is free again.
  std::vector<int> waiting{Socket(), Socket(), Socket()};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  for (int fd : waiting) EXPECT_TRUE(Connect(fd, first.SocketPath()));
  SpinUntil([] { return false; }, 500);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(SpinUntil([&] {
    for (int fd : waiting)
      if (!ClosedByPeer(fd)) return false;
    return true;
  }));
  for (int fd : waiting) ::close(fd);

  EXPECT_EQ(ClaimWhileServing(runDir), CSingleInstance::Outcome::Activated);
  EXPECT_TRUE(SpinUntil([&] { return activations == 1; }));
}

}  // namespace
}  // namespace qn::manager::test
