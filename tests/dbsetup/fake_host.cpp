/*
 * In-memory fakes for the installer's surroundings. ODBC configuration keeps a source map and a
 * listed map in step. Registry and profile settings store values under "section\name" keys, and
 * profiles live as key=value text inside FakeFiles. Database calls are logged in order and throw
 * CDBException when failOn names them. FakeInstallation wires every fake into one InstallerHost
 * and drives the dialog's posted-step queue by hand.
 */
#include "fake_host.h"

#include <sstream>

#include "tools/dbsetup/core/connect_text.h"
#include "tools/dbsetup/core/installer_texts.h"

namespace qn::dbsetup::test {

namespace {

// Splits each line at its first '=' and drops lines that have none. For example, "General\Port=80"
// gives the key "General\Port" and the value "80". When a key repeats, the last line wins.
std::map<std::string, std::string> ParseProfile(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The map iterates in key order, so the file text always comes out sorted, and each write rebuilds
// the whole file.
std::string WriteProfileText(const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  return text;
}

}  // namespace

// Only kAddSystemDsn adds a source; every other request removes it. Adding replaces all earlier
// attributes, stores the driver as "Driver" and keeps "DSN" out of the attributes. The request is
// logged first in all cases, and the call always returns true.
bool FakeOdbc::ConfigDataSource(int request, const std::string& driver, const std::string& attributes) {
  const auto list = ParseAttributeList(attributes);
  const std::string name = DataSourceOfAttributes(attributes);
  requests.push_back(std::to_string(request) + " " + driver + " " + name);
  if (request == kAddSystemDsn) {
    auto& source = sources[name];
    source.clear();
    source["Driver"] = driver;
    for (const auto& [key, value] : list)
      if (key != "DSN") source[key] = value;
    listed[name] = driver;
  } else {
    sources.erase(name);
    listed.erase(name);
  }
  return true;
}

// The snapshot includes the "Driver" attribute and the listed driver, which is empty when the
// source is not listed.
DataSourceState FakeOdbc::SaveDataSource(const std::string& name) {
  DataSourceState state;
  state.name = name;
  auto found = sources.find(name);
  if (found != sources.end()) {
    state.exists = true;
    for (const auto& [key, value] : found->second) state.attributes.emplace_back(key, value);
  }
  state.listed = ListedDataSource(name);
  return state;
}

// Erasing first ensures that attributes and listings added after the snapshot are gone, even when
// the source did not exist then.
void FakeOdbc::RestoreDataSource(const DataSourceState& state) {
  sources.erase(state.name);
  listed.erase(state.name);
  if (state.exists)
    for (const auto& [key, value] : state.attributes) sources[state.name][key] = value;
  if (!state.listed.empty()) listed[state.name] = state.listed;
}

std::optional<std::string> FakeSettings::ReadRegistry(const std::string& section, const std::string& name) {
  auto found = registry.find(section + "\\" + name);
  if (found == registry.end()) return std::nullopt;
  return found->second;
}

void FakeSettings::WriteRegistry(const std::string& section, const std::string& name,
                                 const std::optional<std::string>& value, bool secret) {
  const std::string key = section + "\\" + name;
  // A null value deletes the entry rather than storing an empty one.
  if (value) registry[key] = *value;
  else registry.erase(key);
  // The "registry:" prefix keeps secret registry keys apart from the file paths that WriteProfile
  // puts in the same set.
  if (secret) secretValues.insert("registry:" + key);
}

std::optional<std::string> FakeSettings::ReadProfile(const std::string& file, const std::string& section,
                                                     const std::string& key) {
  // files must be set first; FakeInstallation's constructor does this.
  if (!files->Exists(file)) return std::nullopt;
  const auto values = ParseProfile(files->content[file]);
  auto found = values.find(section + "\\" + key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void FakeSettings::WriteProfile(const std::string& file, const std::string& section, const std::string& key,
                                const std::optional<std::string>& value, bool secret) {
  // A missing file counts as empty, so the first write creates it. A secret value marks the whole
  // file path.
  auto values = ParseProfile(files->Exists(file) ? files->content[file] : "");
  if (value) values[section + "\\" + key] = *value;
  else values.erase(section + "\\" + key);
  files->content[file] = WriteProfileText(values);
  if (secret) secretValues.insert(file);
}

bool FakeDatabases::TableExists(const std::string& dataSource, const std::string& connect,
                                const std::string& table) {
  // Each call is logged before it may throw, so failed calls still show in calls.
  calls.push_back("TableExists " + dataSource + " | " + connect + " | " + table);
  if (tableExistsThrows) throw CDBException("08001", "cannot connect");
  return tables.count(table) != 0;
}

void FakeDatabases::OpenTarget(const std::string& dataSource, const std::string& connect) {
  calls.push_back("OpenTarget " + dataSource + " | " + connect);
  if (failOn == "OpenTarget") throw CDBException("08001", "no such database");
  // open is set only after success, which decides whether Commit and Rollback log anything.
  open = true;
}

void FakeDatabases::RunScript(const std::string& script) {
  calls.push_back("RunScript " + script);
  if (failOn == "RunScript") throw CDBException("42601", "syntax error");
}

void FakeDatabases::AddDefaultRecords() {
  calls.push_back("AddDefaultRecords");
  if (failOn == "AddDefaultRecords") throw CDBException("23505", "duplicate key value");
}

void FakeDatabases::AddProcedures() {
  calls.push_back("AddProcedures");
  if (failOn == "AddProcedures") throw CDBException("42P01", "relation \"databases\" does not exist");
}

AttachmentMoves FakeDatabases::Upgrade(const UpgradeRequest& request, IUpgradeProgress& progress) {
  calls.push_back("Upgrade " + request.oldExtension + " -> " + request.newExtension);
  AttachmentMoves moves;
  // The upgrade hook runs before the failOn check, so its moves and progress happen even when
  // "Upgrade" is made to fail.
  if (upgrade) moves = upgrade(request, progress);
  if (failOn == "Upgrade") throw CDBException("23000", "constraint failed");
  return moves;
}

void FakeDatabases::Commit() {
  if (open) calls.push_back("Commit");
  // The throw comes before open is cleared, so after a failed Commit a following Rollback is still
  // logged.
  if (open && failOn == "Commit") throw CDBException("40001", "could not serialize access");
  open = false;
}

void FakeDatabases::Rollback() {
  if (open) calls.push_back("Rollback");
  open = false;
}

FakeInstallation::FakeInstallation() {
  // Profile reads and writes go through this pointer.
  settings.files = &files;
  odbc.drivers = {"SQLite3", texts::kAccessDriver, texts::kSqlServerDriver};
  // The dialog is created last, so the host it gets already points at every fake and the files
  // link.
  dialog = std::make_unique<CInstallerDlg>(Host());
}

InstallerHost FakeInstallation::Host() {
  return {.view = &view, .odbc = &odbc, .settings = &settings, .files = &files, .databases = &databases,
          .services = &services, .programDir = kDir, .serverIniFile = kServerIni};
}

void FakeInstallation::Run() {
  dialog->OnInitDialog();
  // A step queues its successor; the dialog's end stops the queue.
  for (int turns = 0; view.posted > 0 && !view.ended && turns < 20; ++turns) {
    // The count drops before the step runs, so a step that posts its successor leaves exactly one
    // queued.
    --view.posted;
    dialog->OnNextStep();
  }
}

void FakeInstallation::AddTemplates() {
  // The "db:" prefix makes IsDatabaseFile accept these templates.
  for (const char* stem : texts::kStems) files.content[std::string(kDir) + stem + ".NEW"] = "db:template";
}

// Each stem gets its own mark, so tests can tell where a file ended up after copies or renames.
// For example, the defaults give "/p/<stem>.MDB" with the content "db:live:<stem>".
void FakeInstallation::AddLiveFiles(const std::string& extension, const std::string& mark) {
  for (const char* stem : texts::kStems)
    files.content[std::string(kDir) + stem + "." + extension] = "db:" + mark + ":" + stem;
}

}  // namespace qn::dbsetup::test
