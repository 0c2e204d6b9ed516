/*
 * Tests how DatabasePoolKey turns an area connect string into a pool key, and how GetDatabase
 * hands out connections. In the per-area SQLite mode each key has one shared object, and
 * GetDatabase returns it even while it is busy. In the PostgreSQL one-database mode every area
 * maps to one key, and a connection with an open recordset goes to no other caller. Reserved
 * connections (second argument true) are kept apart from shared ones. RecordsetOpened and
 * RecordsetClosed mark a connection busy and are always paired within a test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/registry.h"
#include "data_fixture.h"
#include "platform/odbc_statement.h"
#include "data_access/connection_pool.h"

using namespace qn::test;

namespace {

// With false (one database) the DBQ clause is cut and the whole configured login string is
// appended, so the DSN appears twice and every area gives the same key.
TEST(PoolKey, AreaFilesCollapseToTheOneDatabase) {
  const std::string sql = "DSN=Quillnet Server;UID=sa;PWD=";
  const std::string file = DatabasePoolKey("DSN=Quillnet Server;DBQ=QNFILE.MDB", false, sql);
  EXPECT_EQ(file, "ODBC;DSN=Quillnet Server;DSN=Quillnet Server;UID=sa;PWD=");
  EXPECT_EQ(DatabasePoolKey("DSN=Quillnet Server;DBQ=QNMAIL.MDB", false, sql), file);
}

// A user data source keeps its own DSN and takes only the login attributes from the configured
// string, not its DSN.
TEST(PoolKey, UserDataSourcesBorrowTheLoginInOneDatabaseMode) {
  EXPECT_EQ(DatabasePoolKey("DSN=Sales", false, "DSN=Quillnet Server;UID=sa;PWD="),
            "ODBC;DSN=Sales;UID=sa;PWD=");
  // Without a login there is nothing to lend.
  EXPECT_EQ(DatabasePoolKey("DSN=Sales", false, "DSN=Quillnet Server"), "ODBC;DSN=Sales");
}

// With true (per area) the caller's text gets only the "ODBC;" prefix.
TEST(PoolKey, AccessModeKeepsTheCallersText) {
  EXPECT_EQ(DatabasePoolKey("DSN=Sales", true, ""), "ODBC;DSN=Sales");
  EXPECT_EQ(DatabasePoolKey("DSN=Quillnet Server;DBQ=QNFILE.MDB", true, ""),
            "ODBC;DSN=Quillnet Server;DBQ=QNFILE.MDB");
}

// DBQ=QNFILE has no .MDB, so nothing is cut and the login is appended after a ';'.
TEST(PoolKey, MdbBeforeTheFileClauseDoesNotGarbleTheKey) {
  // A ".MDB" that stands before ";DBQ=" is no file name to cut.
  EXPECT_EQ(DatabasePoolKey("DSN=Quillnet Server;X=A.MDB;DBQ=QNFILE", false, "UID=u"),
            "ODBC;DSN=Quillnet Server;X=A.MDB;DBQ=QNFILE;UID=u");
}

class ConnectionPool : public DataTest {};

// IM002 is the ODBC state for a data source the driver manager cannot find; any other failure
// means the data source was found and only the area file was missing.
TEST_F(ConnectionPool, FirstCallOfTheProcessFindsOurDataSource) {
  // Under ctest this is the process's first ODBC call: the driver manager
  // must already see the installation's own configuration.
  Root();
  CQuillnetRegistry().WriteString("General", "ODBCType", "MSAccess");
  try {
    GetDatabase(AreaConnect("QNNONE"), false);
    FAIL() << "opened a missing area file";
  } catch (const CDBException& e) {
    EXPECT_NE(e.SqlState(), "IM002") << e.what();
  }
}

// In this mode one area file means one object, whoever asks and whether or not it is busy.
TEST_F(ConnectionPool, AccessAreaFileIsOneSharedConnection) {
  UseAccessFiles();
  CDatabase* first = GetDatabase(AreaConnect("QNFILE"), false);
  // Busy, yet the second call below still gets this same object.
  first->RecordsetOpened();  // the first request still reads
  CDatabase* second = GetDatabase(AreaConnect("QNFILE"), false);
  EXPECT_EQ(first, second);
  // Even the member module's reserved connection serves everybody here.
  CDatabase* reserved = GetDatabase(AreaConnect("QNACCOUN"), true);
  EXPECT_EQ(GetDatabase(AreaConnect("QNACCOUN"), false), reserved);
  EXPECT_NE(reserved, first);
  EXPECT_EQ(first->Dialect(), SqlDialect::SQLite);
  // The pool applies a 30-second query timeout to the connections it opens.
  EXPECT_EQ(first->GetQueryTimeout(), 30);
  first->RecordsetClosed();
}

// "msaccess" selects the same mode as "MSAccess". The connect string pointing elsewhere is ignored
// in this mode, and ForgetDatabaseSettings makes the pool read both settings again.
TEST_F(ConnectionPool, AccessTypeIsReadWithoutRegardToCase) {
  UseAccessFiles();
  CQuillnetRegistry().WriteString("General", "ODBCType", "msaccess");
  CQuillnetRegistry().WriteString("General", "ODBCConnectString", "DSN=Elsewhere;UID=x");
  ForgetDatabaseSettings();
  EXPECT_EQ(GetDatabase(AreaConnect("QNMAIL"), false)->Dialect(), SqlDialect::SQLite);
}

// With the area file moved away the open throws, and no empty file is made in its place. Once the
// file is restored the next open succeeds, so the failure was not remembered.
TEST_F(ConnectionPool, FailedOpenLeavesNoTraceAndIsTriedAgain) {
  UseAccessFiles();
  const auto file = Root() / "var/lib/quillnet/QNCHAT.MDB";
  std::filesystem::rename(file, file.string() + ".away");
  EXPECT_THROW(GetDatabase(AreaConnect("QNCHAT"), false), CDBException);
  // A missing area file is an error, not a new empty database.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::rename(file.string() + ".away", file);
  CDatabase* db = GetDatabase(AreaConnect("QNCHAT"), false);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->IsOpen());
}

// After TermDatabasePool and InitDatabasePool, GetDatabase opens a working connection again.
TEST_F(ConnectionPool, TermClosesEverythingAndALaterCallStartsAfresh) {
  UseAccessFiles();
  GetDatabase(AreaConnect("QNDB"), false);
  TermDatabasePool();
  InitDatabasePool();
  CDatabase* db = GetDatabase(AreaConnect("QNDB"), false);
  EXPECT_TRUE(db->IsOpen());
}

class ConnectionPoolPostgres : public DataTest {
 protected:
  // Tables whose statistics were refreshed, and the latest refresh.
  static std::pair<int, std::string> Analyzed(CDatabase* db) {
    qn::odbc::Statement s(db->Connection());
    s.ExecuteDirect(
        "SELECT count(*), coalesce(max(last_analyze)::text, '') FROM pg_stat_user_tables "
        "WHERE last_analyze IS NOT NULL");
    std::pair<int, std::string> result;
    if (s.Fetch()) {
      s.GetInt32(1, result.first);
      s.GetText(2, result.second);
    }
    return result;
  }
};

// Opening the first connection refreshes statistics on 24 tables. A second connection opened while
// the first is busy must not refresh them again, so the latest time stays the same.
TEST_F(ConnectionPoolPostgres, AreasShareOneKeyAndBusyConnectionsAreNotHandedOut) {
  QN_REQUIRE_POSTGRES();
  CDatabase* file = GetDatabase(AreaConnect("QNFILE"), false);
  EXPECT_EQ(file->Dialect(), SqlDialect::PostgreSQL);
  EXPECT_EQ(file->GetQueryTimeout(), 30);
  const auto afterFirst = Analyzed(file);
  EXPECT_EQ(afterFirst.first, 24);

  // Free again: the next caller of any area gets the same connection.
  EXPECT_EQ(GetDatabase(AreaConnect("QNMAIL"), false), file);

  // Busy now, so the next caller gets a new connection.
  file->RecordsetOpened();
  CDatabase* mail = GetDatabase(AreaConnect("QNMAIL"), false);
  EXPECT_NE(mail, file);
  EXPECT_EQ(mail->GetQueryTimeout(), 30);
  EXPECT_EQ(Analyzed(mail).second, afterFirst.second) << "statistics ran again";
  file->RecordsetClosed();
}

// The reserved connection never serves non-reserved calls, even for its own area. The other
// connection is shared by every area until it is busy; then a third one is opened.
TEST_F(ConnectionPoolPostgres, ReservedConnectionIsNeverHandedToAnybodyElse) {
  QN_REQUIRE_POSTGRES();
  CDatabase* reserved = GetDatabase(AreaConnect("QNACCOUN"), true);
  CDatabase* other = GetDatabase(AreaConnect("QNACCOUN"), false);
  EXPECT_NE(other, reserved);
  EXPECT_EQ(GetDatabase(AreaConnect("QNRMSG"), false), other);
  other->RecordsetOpened();
  CDatabase* third = GetDatabase(AreaConnect("QNFILE"), false);
  EXPECT_NE(third, reserved);
  EXPECT_NE(third, other);
  other->RecordsetClosed();
}

TEST_F(ConnectionPoolPostgres, MissingTableEndsTheStatisticsRefreshSilently) {
  QN_REQUIRE_POSTGRES();
  {
    // Scoped so this admin connection is closed before the pool opens its own.
    CDatabase setup;
    setup.OpenEx(CQuillnetRegistry().ReadString("General", "ODBCConnectString", ""));
    setup.ExecuteSQL("DROP TABLE Defaults");
  }
  // The open still succeeds after the refresh stops at the missing table; only the tables before
  // it are counted.
  CDatabase* db = GetDatabase(AreaConnect("QNACCOUN"), false);
  // Accounts, AuditTrail, ChatRooms and Databases come before Defaults.
  EXPECT_EQ(Analyzed(db).first, 4);
}

TEST_F(ConnectionPoolPostgres, AConnectionWhoseServerWentIsOpenedAfreshAtItsNextUse) {
  QN_REQUIRE_POSTGRES();
  CDatabase* reserved = GetDatabase(AreaConnect("QNACCOUN"), true);
  CDatabase* shared = GetDatabase(AreaConnect("QNFILE"), false);
  // Returns the server process serving the connection, or 0 if no row came back.
  const auto backend = [](CDatabase* db) {
    qn::odbc::Statement s(db->Connection());
    s.ExecuteDirect("SELECT pg_backend_pid()");
    int32_t pid = 0;
    if (s.Fetch()) s.GetInt32(1, pid);
    return pid;
  };
  const int32_t oldShared = backend(shared);
  const int32_t oldReserved = backend(reserved);
  {
    // What a restart of the database server does to every session.
    CDatabase admin;
    // A separate admin connection ends both sessions; it closes at the end of the scope.
    admin.OpenEx(CQuillnetRegistry().ReadString("General", "ODBCConnectString", ""));
    admin.ExecuteSQL("SELECT pg_terminate_backend(" + std::to_string(oldShared) +
                     "), pg_terminate_backend(" + std::to_string(oldReserved) + ")");
  }
  for (CDatabase* db : {shared, reserved}) {
    try {
      db->ExecuteSQL("SELECT 1");
      FAIL() << "a terminated session answered";
    } catch (const CDBException& e) {
      // The failed statement is reported as a lost connection and marks the connection lost.
      EXPECT_TRUE(qn::odbc::IsConnectionLost(e)) << e.SqlState() << " " << e.what();
    }
    EXPECT_TRUE(db->Connection().IsLost());
  }
  // The same objects come back working, on new sessions.
  EXPECT_EQ(GetDatabase(AreaConnect("QNMAIL"), false), shared);
  EXPECT_NE(backend(shared), oldShared);
  ReopenIfLost(reserved);
  EXPECT_NE(backend(reserved), oldReserved);
  // The timeout is set again on the reopened session.
  EXPECT_EQ(reserved->GetQueryTimeout(), 30);
  // A connection a request still reads from is not pulled from under it.
  shared->Connection().MarkLost();
  shared->RecordsetOpened();
  ReopenIfLost(shared);
  EXPECT_TRUE(shared->Connection().IsLost());
  shared->RecordsetClosed();
}

}  // namespace
