// Files in memory for the tools' host fakes: each file's content, the ones
// that may be run, the ones another process holds open, and a copy or
// rename that fails on demand.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qn::test {

class MemoryFiles {
 public:
  bool Exists(const std::string& path) const { return content.count(path) != 0 || programs.count(path) != 0; }
  bool IsExecutable(const std::string& path) const { return programs.count(path) != 0; }
  // `name` in `dir` without regard to case: its path, or nullopt.
  std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name) const;
  std::optional<std::string> Read(const std::string& path) const;
  // These give why they failed ("path: reason"), nullopt when they did not.
  [[nodiscard]] std::optional<std::string> Copy(const std::string& from, const std::string& to);
  [[nodiscard]] std::optional<std::string> Rename(const std::string& from, const std::string& to, bool noReplace);
  [[nodiscard]] std::optional<std::string> Remove(const std::string& path);
  // The process holding one of `paths` open, with that path in `which`; 0
  // for none.
  int OpenedByOther(const std::vector<std::string>& paths, std::string& which) const;

  std::map<std::string, std::string> content;
  std::set<std::string> programs;  // without content
  std::map<std::string, int> openBy;
  // Renames and copies counted from 1; the one of this number fails.
  int failAt = 0;
  int operations = 0;
  std::string failText = "disk full";
};

}  // namespace qn::test
