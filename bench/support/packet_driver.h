// Many logged-on connections driven from one thread through epoll, as
// redis-benchmark drives its clients: frames go out whole, and what comes
// back is handed over packet by packet. The bench decides what a packet
// means and when to send again.
#pragma once
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/protocol_client.h"

namespace qn::bench {

class PacketDriver {
 public:
  // The connections turn non-blocking; they stay open and owned by the caller.
  explicit PacketDriver(std::vector<client::ProtocolClient>& connections);
  ~PacketDriver();
  PacketDriver(const PacketDriver&) = delete;
  PacketDriver& operator=(const PacketDriver&) = delete;

  size_t size() const { return conns_.size(); }
  // A frame on connection `c` in one write; one that goes out short counts
  // as a failure.
  void Send(size_t c, const std::vector<uint8_t>& frame);
  // Waits up to `timeoutMs` for input and calls onPacket(c, packet, length)
  // for each whole packet that came (the payload after its length; a length
  // of 0 has no type). A connection closed or failed counts as a failure.
  // epoll_wait's count: 0 when nothing came in time.
  template <typename OnPacket>
  int Poll(int timeoutMs, OnPacket&& onPacket);

  // A reply the bench refuses counts with the transport's failures.
  void Fail() { ++failures_; }
  long failures() const { return failures_; }

 private:
  struct Conn {
    int fd;
    std::vector<uint8_t> in;
  };
  int epoll_;
  std::vector<Conn> conns_;
  std::vector<epoll_event> events_;
  std::vector<uint8_t> buffer_;
  long failures_ = 0;
};

template <typename OnPacket>
int PacketDriver::Poll(int timeoutMs, OnPacket&& onPacket) {
  const int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
  for (int e = 0; e < n; ++e) {
    const size_t c = events_[static_cast<size_t>(e)].data.u64;
    Conn& conn = conns_[c];
    const ssize_t got = ::recv(conn.fd, buffer_.data(), buffer_.size(), 0);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) ++failures_;
      continue;
    }
    std::vector<uint8_t>& in = conn.in;
    in.insert(in.end(), buffer_.begin(), buffer_.begin() + got);
    size_t at = 0;
    while (in.size() - at >= 2) {
      const size_t length = in[at] | (in[at + 1] << 8);
      if (in.size() - at - 2 < length) break;
      onPacket(c, in.data() + at + 2, length);
      at += 2 + length;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(at));
  }
  return n;
}

}  // namespace qn::bench
