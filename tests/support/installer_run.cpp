/*
 * Runs the database set-up program as a child process for tests and sets up what it works on.
 * RunInstaller turns the scripted answers into command-line options, runs the test build of the
 * program, and parses the lines it prints into an InstallerOutcome. ResetInstallation empties the
 * member installation's data folder, configuration files and the installer's data sources, then
 * copies the template files back if asked. TestServerParams and ScratchPgDatabase build PostgreSQL
 * connections from the QN_TEST_PG_* environment variables. Each entry point asks for
 * MemberInstall::Root before anything else.
 */
#include "support/installer_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/odbc_config.h"
#include "platform/paths.h"
#include "data_access/data_source.h"
#include "data_access/database.h"
#include "support/member_install.h"
#include "tools/dbsetup/core/installer_texts.h"

namespace fs = std::filesystem;

namespace qn::test {

namespace {

using namespace qn::dbsetup;

// An unset variable reads as empty, so the connection strings built from it just get empty fields.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs the program with its arguments and returns what it printed.
std::string RunCapture(const std::vector<std::string>& args) {
  // The child's standard output goes into the pipe. The parent reads until end of file, which
  // comes once every holder of the write end has closed it.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // The argv entries point into `args`, which outlives the exec. execv does not search PATH, so
    // argv[0] must be a full path. If exec fails the child exits with 127 and the parent sees
    // empty output.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  // Reads interrupted by a signal are retried. End of file or a read error ends the loop, keeping
  // what was gathered.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // The status is collected only to reap the child; its exit code is not looked at.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Only the pairs backslash-n and backslash-r are turned back into newline and carriage return. For
// example the four characters a, \, n, b become a, newline, b, while "\t" and a trailing lone
// backslash stay as they are.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      out += text[++i] == 'n' ? '\n' : '\r';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Any answer other than IDYES or IDNO is passed as "cancel".
const char* AnswerWord(int answer) { return answer == IDYES ? "yes" : answer == IDNO ? "no" : "cancel"; }

}  // namespace

InstallerOutcome RunInstaller(const InstallerAnswers& answers) {
  MemberInstall::Root();
  std::vector<std::string> args = {std::string(QN_BIN_DIR) + "/qndbup32_test", "--choice",
                                   std::to_string(answers.driverChoice)};
  // Only boxes whose text is one of the two known questions become options, and others are
  // dropped. A question given twice adds its option twice.
  for (const auto& [text, answer] : answers.boxes) {
    if (text == texts::kSqlSetupQuestion) args.insert(args.end(), {"--sql-setup", AnswerWord(answer)});
    if (text == texts::kUpgradeToSqlQuestion) args.insert(args.end(), {"--upgrade", AnswerWord(answer)});
  }
  if (answers.params) {
    const SqlServerParams& p = *answers.params;
    // The four fields go as one argument joined by tabs, in the order database, login, password,
    // server.
    args.insert(args.end(), {"--params", p.database + "\t" + p.loginId + "\t" + p.password + "\t" + p.serverName});
  }
  InstallerOutcome outcome;
  const std::string out = RunCapture(args);
  size_t start = 0;
  // Each printed line is "word rest". A last line without a newline is still read.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    // A line with no space has an empty rest. Otherwise the rest is unescaped, so a box text with
    // line breaks travels as one printed line.
    const std::string rest = space == std::string::npos ? "" : Unescape(line.substr(space + 1));
    // Because of the check, "ended 0" leaves outcome.ended unset. Words not listed here are
    // ignored, and a later "detail" line replaces an earlier one.
    if (word == "status") outcome.statuses.push_back(rest);
    else if (word == "box") outcome.boxes.push_back(rest);
    else if (word == "detail") outcome.detail = rest;
    else if (word == "ended" && rest != "0") outcome.ended = std::atoi(rest.c_str());
    else if (word == "seconds") outcome.seconds = std::atof(rest.c_str());
  }
  return outcome;
}

void ResetInstallation(bool setUp) {
  const fs::path root = MemberInstall::Root();
  // The data layer's one-time set-up (which adds "Quillnet Server" when it
  // finds none) happens now, not in the middle of a test's installation.
  EnsureOdbcSetup();
  // Removal errors go into `ec` and are ignored, so missing files are fine. create_directories and
  // copy_file throw on failure.
  std::error_code ec;
  fs::remove_all(root / "var/lib/quillnet", ec);
  fs::create_directories(root / "var/lib/quillnet");
  fs::remove(root / "etc/quillnet/registry.reg", ec);
  fs::remove(root / "etc/quillnet/QNSVR.INI", ec);
  fs::create_directories(root / "etc/quillnet/odbc");
  // Through the driver manager, which forgets what it read of the file only
  // when it writes it itself.
  for (const char* name : {texts::kServerDataSource, texts::kAccountDataSource, texts::kNewServerDataSource}) {
    qn::odbc::RemoveDataSource(name);
    qn::odbc::WriteOdbcIniValue(texts::kOdbcDataSourcesSection, name, nullptr);
  }
  if (!setUp) return;
  // copy_file with default options throws when the target exists. remove_all above has emptied the
  // folder, so each copy lands in an empty place.
  for (const char* stem : texts::kStems)
    fs::copy_file(fs::path(QN_TEMPLATE_DIR) / (std::string(stem) + ".NEW"),
                  root / "var/lib/quillnet" / (std::string(stem) + ".NEW"));
  fs::copy_file(fs::path(QN_TEMPLATE_DIR) / "QNDATA.SQL", root / "var/lib/quillnet/QNDATA.SQL");
}

// The server field is host and port joined by a comma: host "db" and port "5432" give "db,5432".
SqlServerParams TestServerParams(const std::string& database) {
  return {database, Env("QN_TEST_PG_USER"), Env("QN_TEST_PG_PASSWORD"),
          Env("QN_TEST_PG_HOST") + "," + Env("QN_TEST_PG_PORT")};
}

namespace {

// The admin credentials for the database the caller names; "postgres" is used for creating and
// dropping.
std::string AdminConnect(const std::string& database) {
  return "Driver={" + std::string(kPostgresDriverName) + "};Servername=" + Env("QN_TEST_PG_HOST") +
         ";Port=" + Env("QN_TEST_PG_PORT") + ";Database=" + database + ";UID=" + Env("QN_TEST_PG_USER") +
         ";PWD=" + Env("QN_TEST_PG_PASSWORD");
}

}  // namespace

ScratchPgDatabase::ScratchPgDatabase() {
  // The ODBC set-up follows the first root it sees: the process's.
  MemberInstall::Root();
  // Without a test server `name_` stays empty, and the destructor then does nothing.
  if (!PostgresTestServerAvailable()) return;
  static std::atomic<int> counter{0};
  // The pid plus a per-process counter keeps names apart across parallel test processes and across
  // instances. The third instance in pid 4242 is "qni_4242_2". Dropping first clears a leftover
  // from an earlier process that had the same pid.
  name_ = "qni_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  CDatabase admin;
  admin.OpenEx(AdminConnect("postgres"));
  admin.ExecuteSQL("DROP DATABASE IF EXISTS " + name_);
  admin.ExecuteSQL("CREATE DATABASE " + name_);
}

ScratchPgDatabase::~ScratchPgDatabase() {
  // WITH (FORCE) ends sessions still connected to the database. Any exception is swallowed so the
  // destructor never throws.
  if (name_.empty()) return;
  try {
    CDatabase admin;
    admin.OpenEx(AdminConnect("postgres"));
    admin.ExecuteSQL("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

// The same credentials as the admin connection, pointed at the scratch database.
std::string ScratchPgDatabase::Connect() const { return AdminConnect(name_); }

}  // namespace qn::test
