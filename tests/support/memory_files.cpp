/*
 * Implements the in-memory file set. Lookups read the `content` map and the `programs` set. Copy
 * and Rename count every call in `operations`, and the call whose number equals failAt fails with
 * failText before anything changes. Remove is not counted and cannot be made to fail.
 */
#include "support/memory_files.h"

#include <cctype>

namespace qn::test {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Content paths are searched before programs, and the first case-insensitive match wins. For
// example, dir "/bin" and name "SETUP" find "/bin/setup".
std::optional<std::string> MemoryFiles::FindNoCase(const std::string& dir, const std::string& name) const {
  const std::string wanted = Lower(dir + "/" + name);
  for (const auto& [path, text] : content)
    if (Lower(path) == wanted) return path;
  for (const std::string& path : programs)
    if (Lower(path) == wanted) return path;
  return std::nullopt;
}

std::optional<std::string> MemoryFiles::Read(const std::string& path) const {
  auto found = content.find(path);
  if (found == content.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> MemoryFiles::Copy(const std::string& from, const std::string& to) {
  // The counter rises even when failAt is 0, which never matches because counting starts at 1.
  if (++operations == failAt) return to + ": " + failText;
  if (!Exists(from)) return from + ": No such file or directory";
  content[to] = content[from];
  return std::nullopt;
}

std::optional<std::string> MemoryFiles::Rename(const std::string& from, const std::string& to, bool noReplace) {
  if (++operations == failAt) return to + ": " + failText;
  if (!Exists(from)) return from + ": No such file or directory";
  // With noReplace, an existing target refuses the rename, whether it is a file with content or a
  // program.
  if (noReplace && Exists(to)) return to + ": File exists";
  content[to] = content[from];
  content.erase(from);
  return std::nullopt;
}

std::optional<std::string> MemoryFiles::Remove(const std::string& path) {
  if (!Exists(path)) return path + ": No such file or directory";
  content.erase(path);
  return std::nullopt;
}

// The first path in list order that is held open decides; `which` is left untouched when none is.
int MemoryFiles::OpenedByOther(const std::vector<std::string>& paths, std::string& which) const {
  for (const std::string& path : paths) {
    auto found = openBy.find(path);
    if (found != openBy.end()) {
      which = path;
      return found->second;
    }
  }
  return 0;
}

}  // namespace qn::test
