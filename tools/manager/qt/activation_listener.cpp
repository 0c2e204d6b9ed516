/*
 * Accepts connections on a listening local socket, keeps each as a peer with its own read notifier
 * and accept time, and runs the activate callback when a peer sends data. Listen must succeed
 * before anything is accepted. Accept, Read and the sweep all work on peers_, which stays ordered
 * oldest first, and every peer is closed through Drop, which stops the sweep once none remain.
 */
#include "tools/manager/qt/activation_listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/owner_only.h"

namespace qn::manager {

namespace {

// Connections taken per wake-up, so that a flood leaves the window its turn.
constexpr int kAcceptBurst = 64;
// The pause in accepting after the process ran out of descriptors.
constexpr int kPauseMs = 200;
// Sweep interval: a peer accepted at 1000 ms is closed by the first sweep at or after 2000 ms, so
// before about 2250 ms.
constexpr int kSweepMs = 250;

}  // namespace

CActivationListener::CActivationListener(std::function<void()> activate) : activate_(std::move(activate)) {
  clock_.start();
  sweep_.setInterval(kSweepMs);
  QObject::connect(&sweep_, &QTimer::timeout, [this] { CloseSilent(); });
  resume_.setSingleShot(true);
  QObject::connect(&resume_, &QTimer::timeout, [this] {
    if (acceptor_) acceptor_->setEnabled(true);
  });
}

CActivationListener::~CActivationListener() {
  for (Peer& peer : peers_) {
    delete peer.notifier;
    ::close(peer.fd);
  }
  acceptor_.reset();
  // listenFd_ stays -1 unless Listen succeeded, so only then are the socket and its file at path_
  // removed.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
}

bool CActivationListener::Listen(const std::string& path, std::string* why) {
  const int fd = qn::owner_only::ListenSocket(path, SOMAXCONN, SOCK_NONBLOCK);
  if (fd < 0) {
    *why = errno == ENAMETOOLONG ? "the path is too long for a local socket" : std::strerror(errno);
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  acceptor_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(acceptor_.get(), &QSocketNotifier::activated, [this] { Accept(); });
  return true;
}

void CActivationListener::Accept() {
  for (int taken = 0; taken < kAcceptBurst; ++taken) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Closing the oldest peer frees a descriptor, and the next pass retries the accept.
      if ((errno == EMFILE || errno == ENFILE) && !peers_.empty()) {
        Drop(peers_.begin());
        continue;
      }
      // Nothing of ours to give up: wait a moment, the socket stays.
      acceptor_->setEnabled(false);
      resume_.start(kPauseMs);
      return;
    }
    // With kMaxPeers at 16, the 17th connection closes the oldest peer before it is added.
    if (peers_.size() >= kMaxPeers) Drop(peers_.begin());
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [this, fd] { Read(fd); });
    peers_.push_back({fd, notifier, clock_.elapsed()});
    if (!sweep_.isActive()) sweep_.start();
  }
}

void CActivationListener::Read(int fd) {
  auto peer = peers_.begin();
  while (peer != peers_.end() && peer->fd != fd) ++peer;
  if (peer == peers_.end()) return;
  char request[64];
  const ssize_t got = ::recv(fd, request, sizeof request, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // The close tells the peer its request was read.
  Drop(peer);
  // got is 0 when the peer closed without sending and negative on other errors; both close the
  // peer without calling activate_.
  if (got > 0) activate_();
}

void CActivationListener::Drop(std::list<Peer>::iterator peer) {
  // The notifier may be the one whose signal is running now.
  peer->notifier->setEnabled(false);
  peer->notifier->deleteLater();
  ::close(peer->fd);
  peers_.erase(peer);
  if (peers_.empty()) sweep_.stop();
}

void CActivationListener::CloseSilent() {
  // Peers are appended in accept order, so the front is the oldest and the loop stops at the first
  // peer younger than kSilenceMs.
  const qint64 now = clock_.elapsed();
  while (!peers_.empty() && now - peers_.front().acceptedMs >= kSilenceMs) Drop(peers_.begin());
}

}  // namespace qn::manager
