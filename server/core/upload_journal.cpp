#include "server/core/upload_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "platform/paths.h"

namespace {

// One record a line: '+' and the path when a file is made, '=', the owner,
// a tab and the path when a file is about to take its name before its rows,
// '-' and the path when it has gone or is done with. A path holding a line
// break cannot be written (the server makes no such names).
std::string JournalPath() { return (qn::paths::ProgramDir() / "uploads.journal").string(); }

int g_fd = -1;
std::unordered_set<std::string> g_open;

std::map<std::string, NamedUploadCheck>& Checks() {
  static std::map<std::string, NamedUploadCheck> checks;
  return checks;
}

void Append(const std::string& line) {
  if (g_fd < 0) g_fd = ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_fd < 0) return;
  // One write: a kill leaves a whole line or a cut one, never two mixed.
  [[maybe_unused]] const ssize_t n = ::write(g_fd, line.data(), line.size());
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
  if (!Writable(path) || !g_open.insert(path).second) return;
  Append("+" + path + "\n");
}

void JournalNamedUpload(const std::string& owner, const std::string& path) {
  if (!Writable(owner) || owner.find('\t') != std::string::npos || !Writable(path) || !g_open.insert(path).second)
    return;
  Append("=" + owner + "\t" + path + "\n");
}

void ForgetUploadFile(const std::string& path) {
  if (g_open.erase(path) == 0) return;
  // Nothing is being written: the journal starts afresh.
  if (g_open.empty() && g_fd >= 0 && ::ftruncate(g_fd, 0) == 0) return;
  Append("-" + path + "\n");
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
  ::unlink(journal.c_str());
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
