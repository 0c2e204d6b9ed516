// A path with a fixed delay between two network namespaces, for benches that
// need a long round trip where the kernel has no netem: packets read from one
// TUN device are written to the other `delay` milliseconds later, in order,
// either way. scripts/delay-path makes the devices and runs it.
//
//   delay_line DEVICE NETNS PEER_DEVICE DELAY_MS
//
// DEVICE is in this process's namespace, PEER_DEVICE in /var/run/netns/NETNS.
// Runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

// netem's default limit of 1,000 packets would drop a 4 MiB window at 1,500
// bytes a packet; the bench measures the window, not the loss.
constexpr size_t kMaxHeld = 100000;

int OpenDevice(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  Clock::time_point due;
  std::vector<char> bytes;
};

// One direction: what was read from `from`, waiting to be written to `to`.
struct Direction {
  int from;
  int to;
  std::deque<Held> held;
  size_t dropped = 0;
};

void ReadAll(Direction& d, Clock::duration delay) {
  char packet[65536];
  for (;;) {
    const ssize_t n = ::read(d.from, packet, sizeof packet);
    if (n <= 0) return;
    if (d.held.size() >= kMaxHeld) {
      ++d.dropped;
      continue;
    }
    d.held.push_back({Clock::now() + delay, std::vector<char>(packet, packet + n)});
  }
}

void WriteDue(Direction& d) {
  const auto now = Clock::now();
  while (!d.held.empty() && d.held.front().due <= now) {
    const auto& bytes = d.held.front().bytes;
    // A device that is down or full loses the packet, as a wire would.
    [[maybe_unused]] const ssize_t n = ::write(d.to, bytes.data(), bytes.size());
    d.held.pop_front();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: delay_line DEVICE NETNS PEER_DEVICE DELAY_MS\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[4]));
  const int near = OpenDevice(argv[1]);
  const std::string nsPath = std::string("/var/run/netns/") + argv[2];
  const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  // A TUN device is looked up in the namespace the opener is in.
  if (near < 0 || ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "delay_line: %s or %s: %s\n", argv[1], nsPath.c_str(), std::strerror(errno));
    return 1;
  }
  const int far = OpenDevice(argv[3]);
  if (far < 0) {
    std::fprintf(stderr, "delay_line: %s in %s: %s\n", argv[3], argv[2], std::strerror(errno));
    return 1;
  }
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  Direction ways[2] = {{near, far, {}}, {far, near, {}}};
  while (!g_stop) {
    auto next = Clock::now() + std::chrono::milliseconds(100);
    for (const Direction& d : ways)
      if (!d.held.empty() && d.held.front().due < next) next = d.held.front().due;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
    const timespec timeout{0, wait.count() > 0 ? static_cast<long>(wait.count()) : 0};
    pollfd ready[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
    if (::ppoll(ready, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i)
      if (ready[i].revents & POLLIN) ReadAll(ways[i], delay);
    for (Direction& d : ways) WriteDue(d);
  }
  std::fprintf(stderr, "delay_line: dropped %zu and %zu packets\n", ways[0].dropped, ways[1].dropped);
  return 0;
}
