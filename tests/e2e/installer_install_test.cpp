// The installer's fresh installation in both storage modes, then the real
// server on it: the seed rows let members in at once; and the later
// additions (Procedures) made once on a database without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "support/installer_run.h"
#include "platform/odbc_statement.h"
#include "data_access/database.h"
#include "support/earlier_install.h"
#include "support/member_client.h"
#include "support/member_install.h"
#include "support/scoped_root.h"
#include "support/server_process.h"
#include "tools/dbsetup/core/installer_texts.h"

namespace qn::test {
namespace {

using namespace qn::dbsetup;
using qn::client::TableReply;

// Joins the installation root with var/lib/quillnet, where the file-mode area databases (stem plus
// .MDB) live; Query and the SQLite helpers open them through this path.
std::string ProgramFile(const std::string& name) {
  return (MemberInstall::Root() / "var/lib/quillnet" / name).string();
}

// Each test runs twice, once per storage mode: against per-area files opened through the SQLite
// driver, and against a scratch PostgreSQL database. SetUp resets the installation so a run never
// sees files or settings from an earlier one.
class FreshInstall : public ::testing::TestWithParam<StorageMode> {
 protected:
  void SetUp() override {
    // The PostgreSQL instance is skipped, not failed, when no test server is configured, so the
    // suite still passes where only file mode can run.
    if (GetParam() == StorageMode::Postgres && !PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    ResetInstallation();
  }
  // Stopping here also covers tests that end early on a failed ASSERT, so no server process
  // outlives its test; its standard error is attached only when something failed.
  void TearDown() override {
    if (server_.IsRunning()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << server_.StderrText();
  }

  // File mode only picks the file-driver button. PostgreSQL mode picks the SQL button, answers yes
  // to the set-up question and gives connection parameters for this test's scratch database, so
  // each mode sees a different set of boxes.
  InstallerOutcome Install() {
    InstallerAnswers answers;
    if (GetParam() == StorageMode::Access) {
      answers.driverChoice = kAccessButton;
    } else {
      answers.driverChoice = kSqlServerButton;
      answers.boxes[texts::kSqlSetupQuestion] = IDYES;
      answers.params = TestServerParams(database_.name());
    }
    return RunInstaller(answers);
  }

  // The server takes its port from General/Port, so a free port is written there before it starts
  // stand-alone (-sa) on the test root.
  void StartServer() {
    port_ = FindFreePort();
    CQuillnetRegistry().WriteDWORD("General", "Port", port_);
    ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
        << server_.StderrText();
  }

  // A statement's first value on the installed database (an area's file,
  // or the one database).
  std::string Query(const char* stem, const std::string& sql) {
    // In file mode the stem chooses the area's own file; in PostgreSQL mode all areas share one
    // database and the stem is ignored. Only the first column of the first row is read, and no row
    // gives an empty string.
    CDatabase db;
    if (GetParam() == StorageMode::Access)
      db.OpenEx("Driver={Quillnet SQLite3};Database=" + ProgramFile(std::string(stem) + ".MDB"));
    else
      db.OpenEx(database_.Connect());
    qn::odbc::Statement statement(db.Connection());
    statement.ExecuteDirect(sql);
    std::string text;
    if (statement.Fetch()) statement.GetText(1, text);
    return text;
  }

  ScratchPgDatabase database_;
  ServerProcess server_;
  uint16_t port_ = 0;
};

// Column 1 of each GetKeys row is the key name; sorting makes the comparison independent of the
// order in which the server sends rows.
std::vector<std::string> KeyNames(const TableReply& reply) {
  std::vector<std::string> names;
  for (const auto& row : reply.rows) names.push_back(std::get<std::string>(row[1]));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(FreshInstall, MembersCreateAccountsAtOnceAndTheAdministratorLogsOn) {
  const InstallerOutcome outcome = Install();
  ASSERT_EQ(outcome.ended, IDOK);
  // The set-up question box appears only in PostgreSQL mode, so an empty list (file mode) and
  // exactly that one box are the two accepted outcomes.
  EXPECT_TRUE(outcome.boxes.empty() || outcome.boxes == std::vector<std::string>{texts::kSqlSetupQuestion})
      << ::testing::PrintToString(outcome.boxes) << ::testing::PrintToString(outcome.statuses);
  CQuillnetRegistry registry;
  EXPECT_EQ(registry.ReadString("General", "ODBCType", ""),
            GetParam() == StorageMode::Access ? "MSAccess" : "MSSQL");
  StartServer();

  Member admin;
  ASSERT_TRUE(admin.Open(port_));
  // The seed rows already hold an Administrator account with a known password, so logon works with
  // no step after the install.
  ASSERT_TRUE(Ended(admin.Call("Logon", "Logon", {"Administrator", "Plinkett"})));
  EXPECT_EQ(KeyNames(admin.Call("Account", "GetKeys")),
            (std::vector<std::string>{"CHAT", "COMPOSE", "FILE RECEIVE", "FILE SEND", "PRIVATE"}));

  Member member;
  ASSERT_TRUE(member.Open(port_));
  // A brand-new member needs no operator action: creation succeeds at once, and the seeded
  // defaults give 1000 credits and the same five keys the administrator has.
  const TableReply created = member.Call("Logon", "CreateAccount", {"Newcomer", "secret"});
  ASSERT_TRUE(Ended(created)) << Code(created);
  const TableReply credits = member.Call("Account", "GetCredits");
  ASSERT_TRUE(Ended(credits));
  ASSERT_FALSE(credits.rows.empty());
  EXPECT_EQ(std::get<int32_t>(credits.rows[0][0]), 1000);
  EXPECT_EQ(KeyNames(member.Call("Account", "GetKeys")),
            (std::vector<std::string>{"CHAT", "COMPOSE", "FILE RECEIVE", "FILE SEND", "PRIVATE"}));

  // The rest of a new installation: the library's root, the lobby, topics.
  EXPECT_EQ(Query("QNFILE", "SELECT DirectoryName FROM Directories WHERE ParentDirectory = -1"), "Folders");
  // Query returns the first row only, so these checks rely on each seeded table holding that
  // single row.
  EXPECT_EQ(Query("QNCHAT", "SELECT Room FROM ChatRooms"), "Main Lobby");
  EXPECT_EQ(Query("QNRMSG", "SELECT Folder FROM Folders WHERE ParentID = -1"), "Topics");
}

// Removing Procedures and Databases.ODBCConnectString recreates an older database. Two more
// installer runs with no answers must both succeed without boxes and report the same steps, so the
// second run finds nothing left to add and duplicates nothing.
TEST_P(FreshInstall, ProceduresAreAddedOnceToADatabaseWithoutThem) {
  ASSERT_EQ(Install().ended, IDOK);
  // A database of before Procedures and Databases.ODBCConnectString.
  if (GetParam() == StorageMode::Access) {
    ExecSqlite(ProgramFile("QNDB.MDB"), "DROP TABLE Procedures; ALTER TABLE Databases DROP COLUMN ODBCConnectString;");
  } else {
    CDatabase db;
    db.OpenEx(database_.Connect());
    db.ExecuteSQL("DROP TABLE Procedures");
    db.ExecuteSQL("ALTER TABLE Databases DROP COLUMN ODBCConnectString");
  }
  // The expected status list depends on the mode: the file-mode run reports step 4 as well, and
  // the PostgreSQL run does not.
  const std::vector<std::string> steps =
      GetParam() == StorageMode::Access
          ? std::vector<std::string>{texts::kStepTexts[0], texts::kStepTexts[1], texts::kStepTexts[4],
                                     texts::kStepTexts[5]}
          : std::vector<std::string>{texts::kStepTexts[0], texts::kStepTexts[1], texts::kStepTexts[5]};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const InstallerOutcome outcome = RunInstaller({});
    EXPECT_EQ(outcome.ended, IDOK);
    EXPECT_TRUE(outcome.boxes.empty()) << ::testing::PrintToString(outcome.boxes);
    EXPECT_EQ(outcome.statuses, steps);
  }
  // Both counts are 0: the table comes back empty, and COUNT of a column skips NULLs, so the
  // re-added column holds no value in the existing row.
  EXPECT_EQ(Query("QNDB", "SELECT COUNT(*) FROM Procedures"), "0");
  EXPECT_EQ(Query("QNDB", "SELECT COUNT(ODBCConnectString) FROM Databases"), "0");
  // As the script has them: the index too, and the column's default.
  if (GetParam() == StorageMode::Access) {
    EXPECT_EQ(QuerySqlite(ProgramFile("QNDB.MDB"),
                          "SELECT COUNT(*) FROM sqlite_master WHERE name = 'Procedures_DatabaseName'"),
              "1");
  } else {
    // pg_indexes lists unquoted identifiers folded to lower case, so the index is looked up in
    // lower case here.
    EXPECT_EQ(Query("QNDB", "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'procedures_databasename'"), "1");
  }
  // The repaired database must still serve a logon, which shows the restored table and column
  // satisfy the server.
  StartServer();
  Member admin;
  ASSERT_TRUE(admin.Open(port_));
  EXPECT_TRUE(Ended(admin.Call("Logon", "Logon", {"Administrator", "Plinkett"})));
}

// scripts/run-server's set-up step on a root of its own: the templates'
// seed rows let a member in at once, and a second run keeps what is there.
TEST(SetupScript, MakesMissingDatabasesFromTheTemplatesAndKeepsExistingOnes) {
  // The script gets the template directory and the root through its environment; std::system
  // returns 0 only when bash exits with status 0.
  ScopedRoot root;
  const std::string command = "QN_TEMPLATE_DIR=" + std::string(QN_TEMPLATE_DIR) + " QN_ROOT=" +
                              root.path().string() + " bash " + QN_SOURCE_DIR + "/scripts/create-databases >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::filesystem::path chat = root.path() / "var/lib/quillnet/QNCHAT.MDB";
  // A row added between the two runs must survive: the second run keeps the existing QNCHAT.MDB,
  // so the count is the seeded lobby plus 'Kept', which gives 2.
  ExecSqlite(chat, "INSERT INTO ChatRooms (Room) VALUES ('Kept')");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(QuerySqlite(chat, "SELECT COUNT(*) FROM ChatRooms"), "2");
  // The mask isolates group_read, so the check passes only when the created file is not readable
  // by its group, whatever its other bits are.
  EXPECT_EQ(std::filesystem::status(chat).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);

  const uint16_t port = FindFreePort();
  WriteRegistry(root.path().string(), {{"General", {DwordLine("Port", port)}}});
  ServerProcess server;
  // The script's files are enough for a working server: a first member can create an account and
  // gets the seeded 1000 credits.
  ASSERT_TRUE(server.Start("qnsvr32", {"-sa"}, root.path().string(), port)) << server.StderrText();
  Member member;
  ASSERT_TRUE(member.Open(port));
  EXPECT_TRUE(Ended(member.Call("Logon", "CreateAccount", {"First", "pw"})));
  const TableReply credits = member.Call("Account", "GetCredits");
  ASSERT_FALSE(credits.rows.empty());
  EXPECT_EQ(std::get<int32_t>(credits.rows[0][0]), 1000);
  EXPECT_EQ(server.Stop(), 0);
}

// The name generator adds the storage mode's name to each test name, so a failure shows which mode
// it came from.
INSTANTIATE_TEST_SUITE_P(BothModes, FreshInstall, ::testing::Values(StorageMode::Access, StorageMode::Postgres),
                         [](const auto& info) { return std::string(StorageModeName(info.param)); });

}  // namespace
}  // namespace qn::test
