#include "tools/manager/qt/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/owner_only.h"
#include "tools/manager/core/manager_texts.h"
#include "tools/manager/qt/activation_listener.h"

namespace qn::manager {

namespace {

// How long a later copy tries to reach the first one, which may still be
// starting between taking the lock and listening, or busy for a moment.
constexpr int kReachMs = 10000;

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// One request to the first copy: connect, send the byte, and wait for the
// close that says it was read. Empty when it was, else why not.
std::string AskFirstCopy(const std::string& path, int waitMs) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return "the path is too long for a local socket";
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    why = errno == EAGAIN ? "it takes no more connections" : std::strerror(errno);
  } else if (::send(fd, "A", 1, MSG_NOSIGNAL) != 1) {
    why = std::strerror(errno);
  } else {
    pollfd ready{fd, POLLIN, 0};
    char answer;
    if (::poll(&ready, 1, waitMs) != 1)
      why = "it did not answer within " + std::to_string(kReachMs / 1000) + " seconds";
    else if (const ssize_t got = ::recv(fd, &answer, 1, MSG_DONTWAIT); got < 0)
      why = std::strerror(errno);
    else if (got > 0)
      why = "what answers there is no Server Manager";
  }
  ::close(fd);
  return why;
}

}  // namespace

CSingleInstance::CSingleInstance(const QString& runDir) : runDir_(runDir) {}

CSingleInstance::~CSingleInstance() {
  // The socket goes first, while this copy still holds the lock.
  listener_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString CSingleInstance::LockPath() const { return runDir_ + "/" + texts::kInstanceMutex + ".lock"; }

QString CSingleInstance::SocketPath() const { return runDir_ + "/" + texts::kActivateMessage; }

bool CSingleInstance::TakeLock() {
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return true;
}

CSingleInstance::Outcome CSingleInstance::Claim() {
  const std::string lock = Native(LockPath());
  // Made, or closed when another hand left it open, before anything is put
  // in it: where others may write, a planted lock and socket would answer
  // every later start.
  qn::owner_only::EnsureDir(Native(runDir_), true);
  // The kernel's lock ends with its process: a killed copy's file is free.
  lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int error = errno;
  if (lockFd_ >= 0) {
    struct stat st;
    // An earlier version left the file readable by all, and reading is all
    // a lock needs.
    if (::fstat(lockFd_, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(lockFd_, 0600);
    if (TakeLock()) return Outcome::First;
    error = errno;
  }
  if (lockFd_ < 0 || error != EWOULDBLOCK) {
    std::fprintf(stderr, "qnman32: %s cannot be made (%s); running without the single-copy guard.\n", lock.c_str(),
                 std::strerror(error));
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    return Outcome::Unguarded;
  }
  const std::string socket = Native(SocketPath());
  QElapsedTimer waited;
  waited.start();
  std::string why;
  for (;;) {
    why = AskFirstCopy(socket, static_cast<int>(std::max<qint64>(0, kReachMs - waited.elapsed())));
    if (why.empty()) break;
    // The first copy ended meanwhile.
    if (TakeLock()) return Outcome::First;
    if (waited.elapsed() >= kReachMs) break;
    QThread::msleep(50);
  }
  ::close(lockFd_);
  lockFd_ = -1;
  if (why.empty()) return Outcome::Activated;
  problem_ = QString::fromUtf8(texts::kNoCopyAnswers)
                 .arg(QFile::decodeName(lock.c_str()), QFile::decodeName(socket.c_str()), QString::fromLocal8Bit(why.c_str()));
  return Outcome::Unreachable;
}

bool CSingleInstance::Listen(std::function<void()> activate) {
  listener_ = std::make_unique<CActivationListener>(std::move(activate));
  std::string why;
  if (listener_->Listen(Native(SocketPath()), &why)) return true;
  std::fprintf(stderr, "qnman32: %s cannot listen (%s).\n", Native(SocketPath()).c_str(), why.c_str());
  listener_.reset();
  return false;
}

}  // namespace qn::manager
