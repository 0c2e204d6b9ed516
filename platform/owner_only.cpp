#include "platform/owner_only.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths.h"

namespace qn::owner_only {

namespace {

constexpr mode_t kOthers = 077;

// Drops the group's and others' bits of an entry of this account; symbolic
// links are left as they are.
void Tighten(int dirFd, const char* name) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_uid != ::geteuid() || (st.st_mode & kOthers) == 0 || S_ISLNK(st.st_mode)) return;
  ::fchmodat(dirFd, name, st.st_mode & 07700, 0);
}

void TightenFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid != ::geteuid() || (st.st_mode & kOthers) == 0) return;
  // The files first: once the folder is closed its own mode is the sign
  // that nothing in it is left open.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") Tighten(::dirfd(d), entry->d_name);
    }
    ::closedir(d);
  }
  ::chmod(dir.c_str(), st.st_mode & 07700);
}

}  // namespace

bool EnsureDir(const std::filesystem::path& dir, bool tighten) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::filesystem::path made;
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  if (tighten) TightenFolder(dir);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EnsureRunDir() { return EnsureDir(paths::RunDir(), true); }

void TightenInstallation() {
  TightenFolder(paths::RunDir());
  TightenFolder(paths::ConfigDir());
}

int OpenFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & kOthers) != 0)
    ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

int ListenSocket(const std::filesystem::path& path, int backlog, int flags) {
  // A short name, so that whatever path fits fits bound as well; the count
  // keeps apart the sockets one process makes.
  static std::atomic<unsigned> made{0};
  const std::filesystem::path bound =
      path.parent_path() / (".l" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path || bound.native().size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, bound.c_str(), bound.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  ::unlink(bound.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(bound.c_str(), 0600) != 0 ||
      ::listen(fd, backlog) != 0 || ::rename(bound.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(bound.c_str());
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace qn::owner_only
