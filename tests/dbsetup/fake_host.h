// Fakes of everything around the installer's steps: a view that records
// what it shows and answers from a script, ODBC data sources, settings and
// files in memory (with failures on demand), and databases that record
// their calls.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data_access/database.h"
#include "tools/dbsetup/core/installer_dlg.h"
#include "tools/dbsetup/core/installer_host.h"

#include "support/memory_files.h"

namespace qn::dbsetup::test {

// One message box as the dialog asked for it, kept in FakeView::boxes.
struct ShownBox {
  std::string text;
  std::string caption;
  Buttons buttons;
  Icon icon;
};

// Records what the dialog shows and answers its prompts from queues filled in by the test.
class FakeView : public IInstallerView {
 public:
  void ShowStatus(const std::string& status, const std::string& detail) override {
    // Repeats in a row collapse, so "A", "A", "B" is stored as ["A", "B"]. The detail is
    // overwritten on every call.
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    lastDetail = detail;
  }
  // Only counts the posted steps; FakeInstallation::Run consumes them.
  void PostNextStep() override { ++posted; }
  // Once ended holds the result, FakeInstallation::Run stops.
  void EndDialog(int result) override { ended = result; }
  int MessageBox(const std::string& text, const std::string& caption, Buttons buttons, Icon icon) override {
    boxes.push_back({text, caption, buttons, icon});
    if (answers.empty()) return IDOK;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Every call gets the same driverChoice, and the count shows how often the choice was offered.
  int RunDriverChoice() override {
    ++driverChoices;
    return driverChoice;
  }
  // The values are recorded before the queued answer may edit them. An empty queue cancels.
  int RunSqlServerParams(SqlServerParams& values) override {
    shownParams.push_back(values);
    if (paramAnswers.empty()) return IDCANCEL;
    auto answer = paramAnswers.front();
    paramAnswers.pop_front();
    return answer(values);
  }
  // Adds up the requested time without sleeping.
  void Pause(int milliseconds) override { paused += milliseconds; }

  std::vector<std::string> statuses;
  std::string lastDetail;
  int posted = 0;
  std::optional<int> ended;
  std::vector<ShownBox> boxes;
  std::deque<int> answers;  // message box answers in turn, then IDOK
  int driverChoice = IDCANCEL;
  int driverChoices = 0;
  std::deque<std::function<int(SqlServerParams&)>> paramAnswers;
  std::vector<SqlServerParams> shownParams;
  int paused = 0;
};

// Keeps each source as a name mapped to its attributes plus "Driver". Whether it is listed is kept
// apart in listed.
class FakeOdbc : public IOdbcAdmin {
 public:
  bool DataSources(std::vector<DataSource>& out) override {
    if (invalidSources) return false;
    // at("Driver") throws for a source that lacks it; sources added through ConfigDataSource
    // always have one.
    for (const auto& [name, attributes] : sources) out.push_back({name, attributes.at("Driver")});
    return true;
  }
  bool Drivers(std::vector<std::string>& out) override {
    // The list is filled even when invalidDrivers makes the call report failure.
    out = drivers;
    return !invalidDrivers;
  }
  bool ConfigDataSource(int request, const std::string& driver, const std::string& attributes) override;
  std::string ListedDataSource(const std::string& name) override {
    auto found = listed.find(name);
    // An unlisted name gives an empty string, which RestoreDataSource reads as "not listed".
    return found == listed.end() ? "" : found->second;
  }
  DataSourceState SaveDataSource(const std::string& name) override;
  void RestoreDataSource(const DataSourceState& state) override;

  std::map<std::string, std::map<std::string, std::string>> sources;
  std::map<std::string, std::string> listed;
  std::vector<std::string> drivers;
  bool invalidSources = false;
  bool invalidDrivers = false;
  std::vector<std::string> requests;  // "4 Quillnet SQLite3 Quillnet Server"
};

class FakeSettings : public ISettings {
 public:
  std::optional<std::string> ReadRegistry(const std::string& section, const std::string& name) override;
  void WriteRegistry(const std::string& section, const std::string& name,
                     const std::optional<std::string>& value, bool secret) override;
  std::optional<std::string> ReadProfile(const std::string& file, const std::string& section,
                                         const std::string& key) override;
  void WriteProfile(const std::string& file, const std::string& section, const std::string& key,
                    const std::optional<std::string>& value, bool secret) override;

  std::map<std::string, std::string> registry;  // "General\ODBCType"
  // Holds "registry:section\name" for secret registry values and plain file paths for secret
  // profile writes.
  std::set<std::string> secretValues;
  class FakeFiles* files = nullptr;  // profile files live there
};

// A database file's content starts with "db:".
class FakeFiles : public IFileSystem, public qn::test::MemoryFiles {
 public:
  bool Exists(const std::string& path) override { return MemoryFiles::Exists(path); }
  void Copy(const std::string& from, const std::string& to) override { Throw(MemoryFiles::Copy(from, to)); }
  void Rename(const std::string& from, const std::string& to, bool noReplace) override {
    Throw(MemoryFiles::Rename(from, to, noReplace));
  }
  void Remove(const std::string& path) override { Throw(MemoryFiles::Remove(path)); }
  std::optional<std::string> Read(const std::string& path) override { return MemoryFiles::Read(path); }
  int OpenedByOther(const std::vector<std::string>& paths, std::string& which) override {
    return MemoryFiles::OpenedByOther(paths, which);
  }
  // A missing file reads as "", so it is never a database file. rfind at position 0 tests only the
  // prefix.
  bool IsDatabaseFile(const std::string& path) override { return Read(path).value_or("").rfind("db:", 0) == 0; }

 private:
  // Turns the error text from MemoryFiles into a thrown FileError; no text means success.
  static void Throw(const std::optional<std::string>& error) {
    if (error) throw FileError(*error);
  }
};

// Logs each call and fails whichever call failOn names, with an SQL state that fits that call.
class FakeDatabases : public IDatabaseWork {
 public:
  bool TableExists(const std::string& dataSource, const std::string& connect,
                   const std::string& table) override;
  void OpenTarget(const std::string& dataSource, const std::string& connect) override;
  void RunScript(const std::string& script) override;
  void AddDefaultRecords() override;
  void AddProcedures() override;
  AttachmentMoves Upgrade(const UpgradeRequest& request, IUpgradeProgress& progress) override;
  void Commit() override;
  void Rollback() override;

  std::set<std::string> tables;  // TableExists answers TRUE for these
  bool tableExistsThrows = false;
  std::string failOn;            // a call of this name throws CDBException
  std::vector<std::string> calls;
  // Set by OpenTarget; Commit and Rollback clear it.
  bool open = false;
  // When empty, Upgrade returns no moves.
  std::function<AttachmentMoves(const UpgradeRequest&, IUpgradeProgress&)> upgrade;
};

class FakeServices : public IServiceControl {
 public:
  // Logs the name and always reports false.
  bool StartServiceIfNecessary(const std::string& name) override {
    started.push_back(name);
    return false;
  }
  std::vector<std::string> started;
};

// One installer run on fakes: the program directory "/p/", QNSVR.INI at
// "/etc/QNSVR.INI".
struct FakeInstallation {
  FakeInstallation();
  InstallerHost Host();
  // Runs the chain as the dialog's queue would, to its end.
  void Run();
  // A whole installation's files: templates, and the live files when given.
  void AddTemplates();
  // The defaults give "/p/<stem>.MDB" files marked "live" for every stem.
  void AddLiveFiles(const std::string& extension = "MDB", const std::string& mark = "live");

  FakeView view;
  FakeOdbc odbc;
  FakeSettings settings;
  FakeFiles files;
  FakeDatabases databases;
  FakeServices services;
  std::unique_ptr<CInstallerDlg> dialog;
};

// The trailing '/' lets paths be built by plain concatenation with a stem.
inline constexpr const char* kDir = "/p/";
inline constexpr const char* kServerIni = "/etc/QNSVR.INI";

}  // namespace qn::dbsetup::test
