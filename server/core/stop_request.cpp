#include "server/core/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

std::atomic<bool> g_requested{false};
// Counts requests for the loop's watch; made before the handlers and never
// closed, so a handler always writes to it.
std::atomic<int> g_eventFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnStopSignal(int) {
  const int saved = errno;
  RequestStop();
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  if (g_eventFd.load() >= 0) return;
  // Without the counter the loop would never hear of a signal's stop: the
  // signals keep their default action (they end the process) rather than
  // being noted and left unanswered.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  g_eventFd.store(fd);
  struct sigaction action = {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void RequestStop() {
  g_requested.store(true);
  const int fd = g_eventFd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

bool IsStopRequested() { return g_requested.load(); }

CStopWatcher::CStopWatcher(asio::io_context& loop, std::function<void()> stop)
    : m_descriptor(loop), m_stop(std::move(stop)) {
  CatchStopSignals();
  // A copy of the counter: closing the watch leaves the handlers' one open.
  const int fd = g_eventFd.load() >= 0 ? ::fcntl(g_eventFd.load(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) return;
  m_descriptor.assign(fd);
  m_descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& ec) {
    if (!ec) m_stop();
  });
}

CStopWatcher::~CStopWatcher() {
  asio::error_code ignored;
  m_descriptor.close(ignored);
}
