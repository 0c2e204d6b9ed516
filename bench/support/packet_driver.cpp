/*
 * Builds the epoll set over the caller's connections and sends frames whole. Each connection's
 * index in conns_ is its epoll tag, so an event leads straight back to it.
 */
#include "packet_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace qn::bench {

PacketDriver::PacketDriver(std::vector<client::ProtocolClient>& connections)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), events_(std::max<size_t>(1, connections.size())), buffer_(1 << 20) {
  for (auto& connection : connections) {
    const int fd = connection.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = conns_.size();
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    conns_.push_back({fd, {}});
  }
}

PacketDriver::~PacketDriver() { ::close(epoll_); }

void PacketDriver::Send(size_t c, const std::vector<uint8_t>& frame) {
  if (::send(conns_[c].fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    ++failures_;
}

}  // namespace qn::bench
