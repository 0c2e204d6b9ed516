/*
 * Emulates an event-log source with a registry store and syslog. Installing records the
 * message-file path under the application key. Opening a source reads that path back, expands its
 * %NAME% parts, matches the path without regard to case, and opens syslog under the source name
 * only when the file is readable.
 */
#include "common/event_log_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/owner_only.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/registry_text.h"

extern char** environ;

using qn::reg::KeyHandle;
using qn::reg::Store;

namespace {

constexpr size_t kMaxPath = 260;  // bytes of the registered value; characters of its expansion

std::string SourceKey(const std::string& source) {
  return std::string(kEventLogApplicationKey) + "\\" + source;
}

bool LookupEnvironment(const std::string& name, std::string& value) {
  using qn::reg::text::EqualFold;
  // SystemRoot and windir always map to the program's own system directory, whatever the
  // environment holds.
  if (EqualFold(name, "SystemRoot") || EqualFold(name, "windir")) {
    value = qn::event_log::SystemRootDirectory().string();
    return true;
  }
  if (const char* exact = std::getenv(name.c_str())) {
    value = exact;
    return true;
  }
  // Only a name that misses exactly reaches this case-insensitive scan of environ, and the first
  // matching entry wins.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr && EqualFold(std::string_view(*e, eq - *e), name)) {
      value = eq + 1;
      return true;
    }
  }
  return false;
}

bool IsReadableFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

// syslog keeps the ident pointer; it must outlive every source object.
char g_ident[256];

}  // namespace

namespace qn::event_log {

std::filesystem::path SystemRootDirectory() { return qn::paths::ProgramDir() / "system"; }

bool ExpandEnvironmentStrings(const std::string& text, std::string& out, size_t limit) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    // A % with no closing partner, or %% with nothing between, is copied as a plain character. For
    // "%%x%", the first % is copied and then "%x%" is looked up as the name x.
    const size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    std::string value;
    if (close != std::string::npos && close > i + 1 &&
        LookupEnvironment(text.substr(i + 1, close - i - 1), value)) {
      out += value;
      i = close + 1;
    } else if (close != std::string::npos && close > i + 1) {
      out.append(text, i, close - i + 1);  // unknown names stay as written
      i = close + 1;
    } else {
      out += text[i++];
    }
  }
  // The limit counts a terminating byte, so a limit of 260 allows 259 characters. `out` is filled
  // even when this returns false.
  return out.size() + 1 <= limit;
}

std::filesystem::path ResolveMessageFile(const std::string& expanded) {
  std::string text = expanded;
  for (char& c : text)
    if (c == '\\') c = '/';
  std::filesystem::path path(text);
  std::error_code ec;
  // A path that exists, or a relative one, is returned as given. Only an absolute path that misses
  // is matched part by part.
  if (std::filesystem::exists(path, ec) || !path.is_absolute()) return path;
  // Walk down from the root, matching each missing part without regard to case.
  std::filesystem::path found = path.root_path();
  for (const auto& part : path.relative_path()) {
    std::filesystem::path next = found / part;
    // When no entry matches, or the directory cannot be opened, the part is kept as written and
    // the walk goes on. The result may then name a file that does not exist.
    if (!std::filesystem::exists(next, ec)) {
      if (DIR* dir = ::opendir(found.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
          if (qn::reg::text::EqualFold(entry->d_name, part.string())) {
            next = found / entry->d_name;
            break;
          }
        }
        ::closedir(dir);
      }
    }
    found = std::move(next);
  }
  return found;
}

}  // namespace qn::event_log

int InstallEventLogSource(const std::string& source, const std::string& messageFile) {
  Store& store = Store::Default();
  KeyHandle key;
  // Returns 1 at the first registry step that fails, and 0 once the key and both values are set.
  if (store.CreateKey(KeyHandle::Root(qn::reg::Hive::LocalMachine), SourceKey(source), key) != qn::reg::kOk)
    return 1;
  if (store.SetValue(key, qn::reg::MakeExpandString("EventMessageFile", messageFile)) != qn::reg::kOk ||
      store.SetValue(key, qn::reg::MakeDword("TypesSupported", 7)) != qn::reg::kOk)
    return 1;
  return 0;
}

bool PlaceMessageFile(const std::string& messageFile) {
  std::string expanded;
  if (!qn::event_log::ExpandEnvironmentStrings(messageFile, expanded, kMaxPath)) return false;
  const std::filesystem::path file = qn::event_log::ResolveMessageFile(expanded);
  // A path that leads nowhere in particular (an unknown %NAME%) is not made.
  if (!file.is_absolute() || IsReadableFile(file)) return true;
  // Only an empty file is made here. Without O_TRUNC, open leaves any content already there
  // untouched.
  int fd = -1;
  if (qn::owner_only::EnsureDir(file.parent_path()))
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "The message file %s cannot be made: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

CEventLogSource::CEventLogSource(const std::string& source, int flag, bool& ok) : m_flag(flag) {
  ok = false;
  Store& store = Store::Default();
  KeyHandle key;
  qn::reg::Value value;
  if (store.OpenKey(KeyHandle::Root(qn::reg::Hive::LocalMachine), SourceKey(source), key) != qn::reg::kOk ||
      store.QueryValue(key, "EventMessageFile", value) != qn::reg::kOk || value.data.size() > kMaxPath)
    return;
  std::string expanded;
  if (!qn::event_log::ExpandEnvironmentStrings(qn::reg::AsString(value), expanded, kMaxPath)) return;
  const std::filesystem::path file = qn::event_log::ResolveMessageFile(expanded);
  if (!IsReadableFile(file)) {
    std::printf("%s\n", file.c_str());
    std::printf("Can't find or load message DLL... terminating.\n");
    std::printf("Message DLL must be in path or in current directory.\n");
    std::fflush(stdout);
    return;
  }
  m_hModule = true;
  // openlog keeps this pointer, so the name goes into the static g_ident, cut to 255 characters.
  // Every source object shares that buffer.
  std::snprintf(g_ident, sizeof g_ident, "%s", source.c_str());
  ::openlog(g_ident, LOG_PID, LOG_DAEMON);
  m_hEventSource = true;
  ok = true;
}

CEventLogSource::~CEventLogSource() {
  if (m_hEventSource) ::closelog();
}

// Logs at error level under the ident set by the last openlog call. Passing the text through "%s"
// prints any percent signs in it as they are.
void ReportEventError(const std::string& text) {
  ::syslog(LOG_DAEMON | LOG_ERR, "%s", text.c_str());
}
