// The first copy's end of "Activate Server Manager": a Unix-domain socket
// only the installation's owner may use (0600). A peer asks for the window
// with one byte and sees the connection closed once it was read. Whatever
// peers do, the socket keeps listening: a peer silent for a second is
// closed, at most kMaxPeers are held (a new one closes the oldest), and
// running out of descriptors only pauses accepting.
#pragma once
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace qn::manager {

class CActivationListener {
 public:
  static constexpr size_t kMaxPeers = 16;
  static constexpr int kSilenceMs = 1000;

  explicit CActivationListener(std::function<void()> activate);
  ~CActivationListener();
  CActivationListener(const CActivationListener&) = delete;
  CActivationListener& operator=(const CActivationListener&) = delete;

  // Replaces whatever lies at `path` (a socket a killed copy left). False
  // with the reason when the socket cannot be made.
  bool Listen(const std::string& path, std::string* why);

 private:
  struct Peer {
    int fd;
    QSocketNotifier* notifier;
    qint64 acceptedMs;
  };
  void Accept();
  void Read(int fd);
  void Drop(std::list<Peer>::iterator peer);
  void CloseSilent();

  std::function<void()> activate_;
  std::string path_;
  int listenFd_ = -1;
  std::unique_ptr<QSocketNotifier> acceptor_;
  std::list<Peer> peers_;
  QElapsedTimer clock_;
  QTimer sweep_;
  QTimer resume_;
};

}  // namespace qn::manager
