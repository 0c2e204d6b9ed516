/*
 * Builds a private installation for the database tests in one of two modes. The per-area mode
 * makes the seven SQLite area files fresh from their scripts. The one-database mode makes a fresh
 * PostgreSQL database, named from the process id and a counter, and reaches it through a data
 * source of its own. The server comes from the QN_TEST_PG_* environment variables; without a host
 * the PostgreSQL tests skip. Each setup resets the pool first, so no connection opened under
 * earlier settings is reused, and TearDown resets it again before dropping the PostgreSQL
 * database.
 */
#include "data_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/registry.h"
#include "support/scoped_root.h"
#include "platform/odbc_config.h"
#include "data_access/connection_pool.h"
#include "data_access/data_source.h"
#include "data_access/sql_script.h"

namespace fs = std::filesystem;

namespace qn::test {

namespace {

// An unset variable reads as "".
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string PgServerAttributes() {
  return "Servername=" + Env("QN_TEST_PG_HOST") + ";Port=" + Env("QN_TEST_PG_PORT") +
         ";UID=" + Env("QN_TEST_PG_USER") + ";PWD=" + Env("QN_TEST_PG_PASSWORD");
}

constexpr const char* kPgDataSource = "Quillnet Test PostgreSQL";

// Closes every pooled connection and drops the cached settings, so the next GetDatabase reads the
// registry again.
void ResetPool() {
  TermDatabasePool();
  ForgetDatabaseSettings();
}

}  // namespace

std::string AreaConnect(const std::string& area) {
  return "DSN=Quillnet Server;DBQ=" + area + ".MDB";
}

fs::path DataTest::Root() {
  return qn::test::ProcessRoot("qn-data");
}

// The pool is closed first so that none of its sessions are still using the database being
// dropped. The drop is run from the "postgres" database, because a database cannot be dropped from
// a session connected to it.
void DataTest::TearDown() {
  ResetPool();
  if (!pgDatabase_.empty()) {
    CDatabase admin;
    admin.OpenEx("Driver={" + std::string(kPostgresDriverName) + "};Database=postgres;" +
                 PgServerAttributes());
    admin.ExecuteSQL("DROP DATABASE IF EXISTS " + pgDatabase_);
    pgDatabase_.clear();
  }
}

// Each file is deleted together with its -wal and -shm companions, so no leftover journal belongs
// to the new database. The data source has no attributes; each connect string names the file
// itself.
void DataTest::UseAccessFiles() {
  Root();
  ResetPool();
  ASSERT_TRUE(EnsureOdbcSetup());
  ASSERT_TRUE(qn::odbc::WriteDataSource(kServerDataSource, kSqliteDriverName, {}));
  CQuillnetRegistry().WriteString("General", "ODBCType", "MSAccess");
  const fs::path dir = Root() / "var/lib/quillnet";
  for (const char* area : kAreaFiles) {
    const fs::path file = dir / (std::string(area) + ".MDB");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    CDatabase db;
    db.OpenEx("Driver={" + std::string(kSqliteDriverName) + "};Database=" + file.string());
    const std::string script =
        ReadScriptFile(std::string(QN_DATA_DIR) + "/schema-sqlite/" + area + ".sql");
    // An empty script means the schema file was not found.
    ASSERT_FALSE(script.empty()) << area;
    RunSqlScript(db, script);
  }
}

// The suffix gtest adds to the name of each instance.
std::string StorageModeName(const ::testing::TestParamInfo<StorageMode>& info) {
  return info.param == StorageMode::AreaFiles ? "SQLiteFiles" : "PostgreSQL";
}

void BothModesTest::SetUp() {
  if (GetParam() == StorageMode::AreaFiles) {
    UseAccessFiles();
  } else if (!UsePostgres()) {
    // Skipping in SetUp means the test body never runs.
    GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
  }
}

bool DataTest::PostgresAvailable() { return !Env("QN_TEST_PG_HOST").empty(); }

bool DataTest::UsePostgres() {
  if (!PostgresAvailable()) return false;
  Root();
  ResetPool();
  static std::atomic<int> counter{0};
  // The process id keeps concurrent test processes apart, and the counter keeps tests within one
  // process apart; any leftover of the name is dropped before it is created.
  pgDatabase_ = "qn_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
  // returns bool.
  EXPECT_TRUE(EnsureOdbcSetup());
  {
    CDatabase admin;
    admin.OpenEx("Driver={" + std::string(kPostgresDriverName) + "};Database=postgres;" +
                 PgServerAttributes());
    admin.ExecuteSQL("DROP DATABASE IF EXISTS " + pgDatabase_);
    admin.ExecuteSQL("CREATE DATABASE " + pgDatabase_);
  }
  {
    CDatabase db;
    db.OpenEx("Driver={" + std::string(kPostgresDriverName) + "};Database=" + pgDatabase_ + ";" +
              PgServerAttributes());
    RunSqlScript(db, ReadScriptFile(std::string(QN_DATA_DIR) + "/schema-postgresql.sql"));
  }
  // A data source of its own: the driver manager keeps what it read of
  // "Quillnet Server" (the SQLite files) for the life of the process.
  EXPECT_TRUE(qn::odbc::WriteDataSource(
      kPgDataSource, kPostgresDriverName,
      {{"Servername", Env("QN_TEST_PG_HOST")}, {"Port", Env("QN_TEST_PG_PORT")}}));
  CQuillnetRegistry reg;
  // The one-database mode, pointed at the test's own database with the server's login.
  reg.WriteString("General", "ODBCType", "MSSQL");
  const std::string connect = "DSN=" + std::string(kPgDataSource) + ";Database=" + pgDatabase_ +
                              ";UID=" + Env("QN_TEST_PG_USER") + ";PWD=" + Env("QN_TEST_PG_PASSWORD");
  reg.WriteString("General", "ODBCConnectString", connect.c_str());
  return true;
}

}  // namespace qn::test
