/*
 * Implements the test client over a non-blocking TCP socket. A frame is a two-byte little-endian
 * length followed by the payload. Received bytes collect in m_pending, and ReadFrame cuts whole
 * frames from its front, so bytes of a following frame wait for the next read. Every wait polls
 * against a deadline. Close resets both the socket and the buffered bytes. The request helpers
 * encode packets with the server's own encoders, and ReadTable gathers one request's replies.
 */
#include "support/protocol_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/core/frame_decoder.h"
#include "support/deadline.h"

namespace qn::client {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ProtocolClient::~ProtocolClient() { Close(); }

// The source is left with -1, so its destructor does not close the socket this object now owns.
ProtocolClient::ProtocolClient(ProtocolClient&& other) noexcept
    : m_fd(other.m_fd), m_pending(std::move(other.m_pending)) {
  other.m_fd = -1;
}

ProtocolClient& ProtocolClient::operator=(ProtocolClient&& other) noexcept {
  if (this != &other) {
    // This object's own socket is released before it takes over the other's.
    Close();
    m_fd = other.m_fd;
    m_pending = std::move(other.m_pending);
    other.m_fd = -1;
  }
  return *this;
}

bool ProtocolClient::ConnectTo(const std::string& host, uint16_t port, int timeoutMs) {
  // Dropping any earlier socket also discards its unread bytes.
  Close();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted, with no name lookup, so "localhost" fails.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return false;
  // A non-blocking connect normally reports EINPROGRESS. Writability then signals completion, and
  // SO_ERROR tells whether it succeeded or, for example, was refused.
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      Close();
      return false;
    }
    pollfd p{m_fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, timeoutMs) != 1 ||
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Close();
      return false;
    }
  }
  // Nagle's algorithm is turned off so small frames go out at once.
  const int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void ProtocolClient::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_pending.clear();
}

bool ProtocolClient::SendRaw(const Bytes& bytes) {
  if (m_fd < 0) return false;
  size_t done = 0;
  // Sends always get 10 seconds. MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than
  // a SIGPIPE. A send returning 0 also ends in false.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (done < bytes.size()) {
    const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{m_fd, POLLOUT, 0};
      if (::poll(&p, 1, qn::test::MillisLeft(deadline)) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool ProtocolClient::SendFrame(const Bytes& payload) {
  Bytes frame;
  if (!qn::EncodeFrame(payload.data(), payload.size(), frame)) {
    // Oversized on purpose (tests of the limit): the length field says so.
    frame = {static_cast<uint8_t>(payload.size() & 0xFF), static_cast<uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
  }
  return SendRaw(frame);
}

// Reads until m_pending holds `want` bytes. It reads up to 64 KiB at a time, so it may buffer past
// `want`. It fails on peer close, a hard error, or when no time is left. Bytes read before a
// failure stay buffered.
bool ProtocolClient::Fill(size_t want, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[65536];
  while (m_pending.size() < want) {
    if (m_fd < 0) return false;
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      m_pending.insert(m_pending.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{m_fd, POLLIN, 0};
    const int left = qn::test::MillisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) != 1) return false;
  }
  return true;
}

std::optional<Bytes> ProtocolClient::ReadFrame(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The header and body share one budget: a 5000 ms call that waits 3000 ms for the header leaves
  // 2000 ms for the body.
  if (!Fill(2, timeoutMs)) return std::nullopt;
  // Little-endian: the bytes 0x05 0x01 give 261.
  const size_t length = static_cast<size_t>(m_pending[0]) | static_cast<size_t>(m_pending[1]) << 8;
  if (!Fill(2 + length, qn::test::MillisLeft(deadline))) return std::nullopt;
  Bytes payload(m_pending.begin() + 2, m_pending.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  // Only this frame's bytes are erased; anything after them stays for the next call.
  m_pending.erase(m_pending.begin(), m_pending.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  return payload;
}

// Gathers everything until close, a hard error or the deadline. A poll that times out loops back
// and then stops on no time left. Any buffered byte, even a partial frame, makes the answer false.
// Only whole frames are counted, and they stay in m_pending. The socket is not closed here.
bool ProtocolClient::WaitClosed(int timeoutMs, int* framesSeen) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int frames = 0;
  uint8_t buffer[65536];
  bool closed = false;
  while (m_fd >= 0) {
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      m_pending.insert(m_pending.end(), buffer, buffer + n);
      continue;
    }
    // A hard receive error, such as a reset, counts as closed just like an orderly close.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed = true;
      break;
    }
    pollfd p{m_fd, POLLIN, 0};
    const int left = qn::test::MillisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) < 0) break;
  }
  // Count whole frames that came before the close.
  size_t pos = 0;
  // For example, 00 00 03 00 61 62 63 holds two frames: an empty one and a 3-byte one.
  while (m_pending.size() - pos >= 2) {
    const size_t length = static_cast<size_t>(m_pending[pos]) | static_cast<size_t>(m_pending[pos + 1]) << 8;
    if (m_pending.size() - pos - 2 < length) break;
    pos += 2 + length;
    ++frames;
  }
  if (framesSeen != nullptr) *framesSeen = frames;
  return closed && m_pending.empty();
}

bool ProtocolClient::StaysSilent(int timeoutMs) {
  // Unread buffered bytes already mean something arrived. A close also makes the socket readable,
  // so poll's 0 (a timeout with nothing ready) is the only true case.
  if (!m_pending.empty() || m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 0;
}

std::optional<Bytes> ProtocolClient::Hello(uint8_t flags, float version, int timeoutMs) {
  if (!SendFrame(qn::EncodeHello({1, flags, version}))) return std::nullopt;
  // The answer is read as an ordinary frame; its content is not checked here.
  return ReadFrame(timeoutMs);
}

bool ProtocolClient::Request(uint16_t id, const std::string& service, const std::string& item,
                             const std::string& params) {
  return SendFrame(qn::EncodeRequestPacket({id, service, item, params}));
}

bool ProtocolClient::FollowUp(uint16_t id, const Bytes& data) {
  return SendFrame(qn::EncodeIdPacket(qn::kPacketMoreData, id, data.data(), data.size()));
}

bool ProtocolClient::Cancel(uint16_t id) { return SendFrame(qn::EncodeCancelPacket(id)); }

std::optional<IdPacket> ProtocolClient::ReadReply(int timeoutMs) {
  auto frame = ReadFrame(timeoutMs);
  if (!frame) return std::nullopt;
  return qn::ParseIdPacket(frame->data(), frame->size());
}

// One deadline covers all replies. Replies to other IDs are consumed and lost. Rows that come
// before a schema are kept only raw. A result body that is not exactly 2 bytes, an undecodable
// schema or row, or any other packet type ends with nothing.
std::optional<TableReply> ReadTable(ProtocolClient& client, uint16_t id, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  TableReply table;
  for (;;) {
    auto reply = client.ReadReply(qn::test::MillisLeft(deadline));
    if (!reply) return std::nullopt;
    if (reply->requestId != id) continue;
    switch (reply->type) {
      case kPacketResult:
        if (reply->body.size() != 2) return std::nullopt;
        table.result = GetU16(reply->body.data());
        return table;
      case kPacketEnd:
        table.ended = true;
        return table;
      case kPacketSchema:
        table.schema = DecodeSchema(reply->body.data(), reply->body.size());
        if (!table.schema) return std::nullopt;
        break;
      case kPacketMoreData: {
        table.rawRows.push_back(reply->body);
        if (table.schema) {
          auto row = DecodeRow(table.schema->columns, reply->body.data(), reply->body.size());
          if (!row) return std::nullopt;
          table.rows.push_back(std::move(*row));
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

// {"a", "b"} gives "a", the separator, "b". An empty list gives "".
std::string Params(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kParamSeparator;
    out += parts[i];
  }
  return out;
}

}  // namespace qn::client
