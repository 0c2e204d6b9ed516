// One manager per installation: the first holds a lock on "Server Manager
// Mutex.lock" in $QN_ROOT/run/quillnet/ ("Server Manager Mutex") for its
// whole life and listens on the local socket "Activate Server Manager"
// there; a later start finds the lock held, asks the first through the
// socket to come to the front, and ends. Both are the owner's only.
#pragma once
#include <QString>
#include <functional>
#include <memory>

namespace qn::manager {

class CActivationListener;

class CSingleInstance {
 public:
  enum class Outcome {
    First,        // this copy runs; Listen next
    Unguarded,    // the lock cannot be had at all (a line on standard error): runs without a guard
    Activated,    // another copy runs and took the request to come to the front: end
    Unreachable,  // the lock is held but no copy took the request (Problem() says why): end with 1
  };
  // `runDir` holds the lock file and the socket.
  explicit CSingleInstance(const QString& runDir);
  ~CSingleInstance();
  Outcome Claim();
  // Listens for later copies; each one calls `activate`. False when the
  // socket cannot be made.
  bool Listen(std::function<void()> activate);
  // Why Claim found no copy to answer: one sentence naming the lock and the
  // socket.
  const QString& Problem() const { return problem_; }

  QString LockPath() const;
  QString SocketPath() const;

 private:
  bool TakeLock();

  QString runDir_;
  QString problem_;
  int lockFd_ = -1;
  std::unique_ptr<CActivationListener> listener_;
};

}  // namespace qn::manager
