#include "server/core/upload_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "platform/paths.h"

namespace {

// One record a line: '+' and the path when a file is made, '=', the owner,
// a tab and the path when a file is about to take its name before its rows,
// '-' and the path when it has gone or is done with. A path holding a line
// break cannot be written (the server makes no such names).
std::string JournalPath() { return (qn::paths::ProgramDir() / "uploads.journal").string(); }

int g_fd = -1;
// The files the journal lists, with their owners (empty for a file being
// written), and the lines it holds.
std::unordered_map<std::string, std::string> g_open;
size_t g_lines = 0;

std::map<std::string, NamedUploadCheck>& Checks() {
  static std::map<std::string, NamedUploadCheck> checks;
  return checks;
}

std::string Line(const std::string& path, const std::string& owner) {
  return owner.empty() ? "+" + path + "\n" : "=" + owner + "\t" + path + "\n";
}

// Set when a cut line could not be taken off again: nothing more is
// written after it until the journal starts afresh.
bool g_cutLineStays = false;

// Whether the whole line was written.
bool Append(const std::string& line) {
  if (g_cutLineStays) return false;
  if (g_fd < 0) g_fd = ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_fd < 0) return false;
  // One write: a kill leaves a whole line or a cut one, never two mixed.
  const ssize_t n = ::write(g_fd, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) {
    ++g_lines;
    return true;
  }
  // A full disk took only the start of the line. Left there, it would run
  // into the next line and take that one with it. The write left the offset
  // at its end (O_APPEND), so the line began n bytes before it.
  if (n > 0) {
    const off_t after = ::lseek(g_fd, 0, SEEK_CUR);
    if (after < n || ::ftruncate(g_fd, after - n) != 0) g_cutLineStays = true;
  }
  return false;
}

// A server that always has an upload open would never see the journal
// empty: once most of its lines are done with, it is written afresh with
// what is open and renamed over the old one, so a kill finds one or the
// other whole.
void CutBack() {
  if (g_lines < 64 || g_lines < 4 * g_open.size()) return;
  std::string text;
  for (const auto& [path, owner] : g_open) text += Line(path, owner);
  const std::string journal = JournalPath();
  const std::string temp = journal + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::rename(temp.c_str(), journal.c_str()) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return;
  }
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  g_lines = g_open.size();
  g_cutLineStays = false;
}

bool Writable(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

// Whether a named file a killed server left is to stay; throws when its
// owner cannot tell (or is not there to ask).
bool NamedFileStays(const qn::OpenUpload& upload) {
  const auto check = Checks().find(upload.owner);
  if (check == Checks().end() || !check->second) throw std::runtime_error("no check for " + upload.owner);
  return check->second(upload.path);
}

}  // namespace

void JournalUploadFile(const std::string& path) {
  if (!Writable(path) || !g_open.emplace(path, std::string()).second) return;
  Append(Line(path, {}));
}

bool JournalNamedUpload(const std::string& owner, const std::string& path) {
  if (!Writable(owner) || owner.find('\t') != std::string::npos || !Writable(path)) return false;
  // Listed already (one a start could not settle): it stays listed.
  const auto [listed, added] = g_open.emplace(path, owner);
  if (!added) return listed->second == owner;
  if (Append(Line(path, owner))) return true;
  g_open.erase(path);
  return false;
}

void ForgetUploadFile(const std::string& path) {
  if (g_open.erase(path) == 0) return;
  // Nothing is being written: the journal starts afresh.
  if (g_open.empty() && g_fd >= 0 && ::ftruncate(g_fd, 0) == 0) {
    g_lines = 0;
    g_cutLineStays = false;
    return;
  }
  Append("-" + path + "\n");
  CutBack();
}

void SetNamedUploadCheck(const std::string& owner, NamedUploadCheck check) { Checks()[owner] = std::move(check); }

void RemoveLeftoverUploadFiles() {
  const std::string journal = JournalPath();
  std::ifstream in(journal, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::vector<qn::OpenUpload> unsettled;
  for (const qn::OpenUpload& upload : qn::OpenUploadFiles(text)) {
    if (!upload.owner.empty()) {
      try {
        if (NamedFileStays(upload)) continue;
      } catch (const std::exception&) {
        unsettled.push_back(upload);
        continue;
      }
    }
    ::unlink(upload.path.c_str());
  }
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_open.clear();
  g_lines = 0;
  g_cutLineStays = false;
  ::unlink(journal.c_str());
  ::unlink((journal + ".tmp").c_str());  // a cut-back the kill interrupted
  for (const qn::OpenUpload& upload : unsettled) JournalNamedUpload(upload.owner, upload.path);
}

namespace qn {

std::vector<OpenUpload> OpenUploadFiles(std::string_view journal) {
  std::vector<OpenUpload> open;
  size_t at = 0;
  for (size_t end; (end = journal.find('\n', at)) != std::string_view::npos; at = end + 1) {
    const std::string_view line = journal.substr(at, end - at);
    if (line.size() < 2) continue;
    const std::string_view rest = line.substr(1);
    if (line[0] == '+') {
      open.push_back({std::string(rest), {}});
    } else if (line[0] == '=') {
      const size_t tab = rest.find('\t');
      if (tab == 0 || tab == std::string_view::npos || tab + 1 == rest.size()) continue;
      open.push_back({std::string(rest.substr(tab + 1)), std::string(rest.substr(0, tab))});
    } else if (line[0] == '-') {
      const auto it = std::find_if(open.begin(), open.end(), [&](const OpenUpload& o) { return o.path == rest; });
      if (it != open.end()) open.erase(it);
    }
  }
  return open;
}

}  // namespace qn
