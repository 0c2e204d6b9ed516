#include "server/mail/relay_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/rename_no_replace.h"

namespace {

constexpr const char* kSuffix = ".RLY";
constexpr const char* kUnfinished = ".TMP";
constexpr const char* kSetAside = ".BAD";
constexpr size_t kNumberDigits = 16;

std::string SystemText(int error) { return std::strerror(error); }

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// The number a spool name begins with; 0 when it begins otherwise.
uint64_t NumberOf(const std::string& name) {
  if (name.size() < kNumberDigits) return 0;
  uint64_t n = 0;
  for (size_t i = 0; i < kNumberDigits; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    n = n << 4 | static_cast<uint64_t>(digit);
  }
  return n;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The whole file, at most `limit` bytes; false with errno (EFBIG when
// larger, EINVAL when not a regular file).
bool ReadFile(int dirFd, const std::string& name, size_t limit, std::string& bytes) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  if (ok && static_cast<uint64_t>(st.st_size) > limit) {
    errno = EFBIG;
    ok = false;
  }
  bytes.clear();
  char chunk[65536];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > limit) {
      errno = EFBIG;
      ok = false;
    }
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

CRelaySpool::CRelaySpool(std::string directory) : m_strDirectory(std::move(directory)) {
  while (m_strDirectory.size() > 1 && m_strDirectory.back() == '/') m_strDirectory.pop_back();
}

CRelaySpool::~CRelaySpool() {
  if (m_dirFd >= 0) ::close(m_dirFd);
}

std::string CRelaySpool::NameOf(uint64_t letter) const {
  char name[32];
  std::snprintf(name, sizeof name, "%016llX%s", static_cast<unsigned long long>(letter), kSuffix);
  return name;
}

bool CRelaySpool::Open(std::string* error) {
  if (m_dirFd >= 0) return true;
  const bool made = ::mkdir(m_strDirectory.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    *error = "cannot make " + m_strDirectory + ": " + SystemText(errno);
    return false;
  }
  const int fd = ::open(m_strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + m_strDirectory + ": " + SystemText(errno);
    return false;
  }
  // Held for the spool's life: a second server of the installation, which
  // reaches its mail module before it finds the first running, must neither
  // send nor return the first one's letters.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    *error = saved == EWOULDBLOCK ? m_strDirectory + " is held by another running server"
                                  : "cannot lock " + m_strDirectory + ": " + SystemText(saved);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    *error = m_strDirectory + " belongs to another account";
    return false;
  }
  // A folder others could read or write would hand them members' letters.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    *error = "cannot close " + m_strDirectory + " to others: " + SystemText(errno);
    ::close(fd);
    return false;
  }
  if (made) {
    // The folder's own name must outlive a power cut too.
    const std::string parent = m_strDirectory.substr(0, m_strDirectory.rfind('/') + 1);
    const int up = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up >= 0) {
      ::fsync(up);
      ::close(up);
    }
  }
  m_dirFd = fd;
  return true;
}

std::vector<CRelaySpool::Kept> CRelaySpool::Load(std::vector<std::string>* problems) {
  std::vector<Kept> kept;
  if (m_dirFd < 0) return kept;
  const int listFd = ::dup(m_dirFd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    problems->push_back("cannot list " + m_strDirectory + ": " + SystemText(errno));
    return kept;
  }
  ::rewinddir(dir);
  std::vector<std::pair<uint64_t, std::string>> names;
  std::vector<std::string> unfinished;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const uint64_t number = NumberOf(name);
    if (number == 0) continue;
    m_nNext = std::max(m_nNext, number + 1);
    if (name.size() == kNumberDigits + std::strlen(kSuffix) && EndsWith(name, kSuffix))
      names.emplace_back(number, name);
    else if (EndsWith(name, kUnfinished))
      unfinished.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : unfinished) ::unlinkat(m_dirFd, name.c_str(), 0);
  std::sort(names.begin(), names.end());

  std::string bytes;
  for (const auto& [number, name] : names) {
    std::string why;
    std::optional<qn::smtp::DecodedSpool> spool;
    // Only what is no letter of ours is set aside: one too large, not a
    // file, or not in the format. Any other failure to read (no access, no
    // descriptor, a disk error) may pass, and a letter set aside would never
    // go out: it stays for the next start.
    bool passing = false;
    if (!ReadFile(m_dirFd, name, kMaxFileBytes, bytes)) {
      passing = errno != EFBIG && errno != EINVAL && errno != ELOOP;
      why = errno == EFBIG ? "larger than any kept letter" : SystemText(errno);
    } else {
      spool = qn::smtp::DecodeSpooledLetter(bytes, &why);
    }
    if (!spool && passing) {
      problems->push_back(m_strDirectory + "/" + name + ": " + why + "; left in place for the next start");
      continue;
    }
    if (!spool) {
      const std::string aside = name + kSetAside;
      const bool moved = qn::RenameNoReplace(m_dirFd, name.c_str(), aside.c_str());
      problems->push_back(m_strDirectory + "/" + name + ": " + why +
                          (moved ? "; set aside as " + aside : "; left in place"));
      continue;
    }
    const size_t waiting = static_cast<size_t>(std::count(spool->done.begin(), spool->done.end(), false));
    if (waiting == 0) {
      ::unlinkat(m_dirFd, name.c_str(), 0);
      continue;
    }
    m_letters[number] = Letter{waiting, qn::smtp::SpoolMarkOffset(spool->letter, 0)};
    kept.push_back(Kept{number, std::move(*spool)});
  }
  return kept;
}

uint64_t CRelaySpool::Keep(const qn::smtp::SpooledLetter& letter, std::string* error) {
  if (m_dirFd < 0) {
    *error = m_strDirectory + " is not open";
    return 0;
  }
  const std::string temporary = NameOf(m_nNext) + kUnfinished;
  const std::string bytes = qn::smtp::EncodeSpooledLetter(letter);
  const int fd = ::openat(m_dirFd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + m_strDirectory + "/" + temporary + ": " + SystemText(errno);
    return 0;
  }
  bool ok = WriteAll(fd, bytes) && ::fdatasync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // Never over another file: a name taken (by a letter this start did not
  // load, say) passes to the next number.
  uint64_t number = m_nNext++;
  std::string name = NameOf(number);
  while (ok && !qn::RenameNoReplace(m_dirFd, temporary.c_str(), name.c_str())) {
    if (errno != EEXIST) {
      ok = false;
      saved = errno;
      break;
    }
    number = m_nNext++;
    name = NameOf(number);
  }
  if (!ok) {
    ::unlinkat(m_dirFd, temporary.c_str(), 0);
    *error = "cannot write " + m_strDirectory + "/" + name + ": " + SystemText(saved);
    return 0;
  }
  // The new name, and the removals since the last sync, reach the disk.
  if (::fsync(m_dirFd) != 0) {
    *error = "cannot sync " + m_strDirectory + ": " + SystemText(errno);
    ::unlinkat(m_dirFd, name.c_str(), 0);
    return 0;
  }
  m_letters[number] = Letter{letter.recipients.size(), qn::smtp::SpoolMarkOffset(letter, 0)};
  return number;
}

void CRelaySpool::Done(uint64_t letter, size_t index) {
  const auto it = m_letters.find(letter);
  if (it == m_letters.end()) return;
  const std::string name = NameOf(letter);
  if (--it->second.waiting == 0) {
    m_letters.erase(it);
    ::unlinkat(m_dirFd, name.c_str(), 0);
    return;
  }
  const int fd = ::openat(m_dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const char mark = qn::smtp::kSpoolMarkDone;
  while (::pwrite(fd, &mark, 1, static_cast<off_t>(it->second.marks + index)) < 0 && errno == EINTR) {
  }
  ::close(fd);
}
