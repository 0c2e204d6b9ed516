/*
 * Builds a member installation for the tests under the process's root. Create writes the port and
 * storage type to the registry and makes sure ODBC is set up. It then creates either one SQLite
 * file per area from its schema script, or a fresh PostgreSQL database with its schema and a data
 * source pointing at it. The Exec, Query and Count helpers each open a new connection through
 * ConnectFor, which chooses by the mode Create recorded, so Create must run first. The destructor
 * drops the PostgreSQL database the object created.
 */
#include "support/member_install.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/registry.h"
#include "support/scoped_root.h"
#include "platform/odbc_config.h"
#include "platform/odbc_statement.h"
#include "data_access/data_source.h"
#include "data_access/database.h"
#include "data_access/sql_script.h"

namespace fs = std::filesystem;

namespace qn::test {

namespace {

// In SQLite mode each area is its own file (name plus ".MDB") built from a script of the same
// name. In PostgreSQL mode all areas share one database.
constexpr const char* kAreaFiles[] = {"QNACCOUN", "QNAUDIT", "QNCHAT", "QNDB",
                                      "QNFILE",   "QNMAIL",  "QNRMSG"};
constexpr const char* kPgDataSource = "Quillnet Member Tests PostgreSQL";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Server and credential attributes without a driver or database; PgConnect adds both.
std::string PgAttributes() {
  return "Servername=" + Env("QN_TEST_PG_HOST") + ";Port=" + Env("QN_TEST_PG_PORT") +
         ";UID=" + Env("QN_TEST_PG_USER") + ";PWD=" + Env("QN_TEST_PG_PASSWORD");
}

std::string PgConnect(const std::string& database) {
  return "Driver={" + std::string(kPostgresDriverName) + "};Database=" + database + ";" +
         PgAttributes();
}

std::string SchemaDir() { return std::string(QN_SOURCE_DIR) + "/data"; }

}  // namespace

// Any mode other than Access is written as "MSSQL". This name is what ODBCType receives in the
// registry.
const char* StorageModeName(StorageMode mode) {
  return mode == StorageMode::Access ? "MSAccess" : "MSSQL";
}

// A set QN_TEST_PG_HOST is the only sign of a test server; whether it can be reached is not
// checked.
bool PostgresTestServerAvailable() { return !Env("QN_TEST_PG_HOST").empty(); }

const fs::path& MemberInstall::Root() {
  return qn::test::ProcessRoot("qn-members");
}

// Only an installation whose Create made a PostgreSQL database has a name here. Drop failures are
// swallowed.
MemberInstall::~MemberInstall() {
  if (pgDatabase_.empty()) return;
  try {
    CDatabase admin;
    admin.OpenEx(PgConnect("postgres"));
    admin.ExecuteSQL("DROP DATABASE IF EXISTS " + pgDatabase_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

// `error` must not be null, since every failing path writes to it. Exceptions from the filesystem,
// the database or script reading all come back as false with their what() text.
bool MemberInstall::Create(StorageMode mode, uint16_t port, std::string* error) {
  mode_ = mode;
  Root();
  try {
    // Letters an earlier server of this root kept for its relay are not this
    // installation's.
    fs::remove_all(Root() / "var/lib/quillnet/QNSPOOL");
    if (!EnsureOdbcSetup()) {
      *error = "cannot write the ODBC configuration";
      return false;
    }
    CQuillnetRegistry registry;
    registry.WriteDWORD("General", "Port", port);
    registry.WriteString("General", "ODBCType", StorageModeName(mode));
    if (mode == StorageMode::Access) {
      // Access mode keeps its data in SQLite files reached through the server data source with no
      // attributes.
      qn::odbc::WriteDataSource(kServerDataSource, kSqliteDriverName, {});
      const fs::path dir = Root() / "var/lib/quillnet";
      for (const char* area : kAreaFiles) {
        const fs::path file = dir / (std::string(area) + ".MDB");
        // The file and its WAL and shared-memory side files are removed first, so each area starts
        // from its script alone. Removing a missing file just returns false.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
        CDatabase db;
        db.OpenEx("Driver={" + std::string(kSqliteDriverName) + "};Database=" + file.string());
        RunSqlScript(db, ReadScriptFile(SchemaDir() + "/schema-sqlite/" + area + ".sql"));
        // As scripts/create-databases makes them: the owner's only, and so
        // the side files the server's driver makes beside them.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      }
      // Access mode writes no connect string to the registry.
      return true;
    }
    if (!PostgresTestServerAvailable()) {
      *error = "no PostgreSQL test server (QN_TEST_PG_HOST)";
      return false;
    }
    static std::atomic<int> counter{0};
    // The same pid-and-counter scheme as the scratch databases. The first installation in pid 4242
    // gets "qnm_4242_0".
    pgDatabase_ = "qnm_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    {
      // The admin connection closes at the end of its block, before the new database is opened.
      CDatabase admin;
      admin.OpenEx(PgConnect("postgres"));
      admin.ExecuteSQL("DROP DATABASE IF EXISTS " + pgDatabase_);
      admin.ExecuteSQL("CREATE DATABASE " + pgDatabase_);
    }
    {
      CDatabase db;
      db.OpenEx(PgConnect(pgDatabase_));
      RunSqlScript(db, ReadScriptFile(SchemaDir() + "/schema-postgresql.sql"));
    }
    // The data source holds only host and port. The database and credentials go into the
    // registry's connect string.
    qn::odbc::WriteDataSource(
        kPgDataSource, kPostgresDriverName,
        {{"Servername", Env("QN_TEST_PG_HOST")}, {"Port", Env("QN_TEST_PG_PORT")}});
    const std::string connect = "DSN=" + std::string(kPgDataSource) + ";Database=" + pgDatabase_ +
                                ";UID=" + Env("QN_TEST_PG_USER") +
                                ";PWD=" + Env("QN_TEST_PG_PASSWORD");
    registry.WriteString("General", "ODBCConnectString", connect.c_str());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

std::string MemberInstall::ConnectFor(const char* area) const {
  // In PostgreSQL mode `area` is ignored, because every area is the one database.
  if (mode_ == StorageMode::Postgres) return PgConnect(pgDatabase_);
  return "Driver={" + std::string(kSqliteDriverName) + "};Database=" +
         (Root() / "var/lib/quillnet" / (std::string(area) + ".MDB")).string();
}

std::unique_ptr<CDatabase> MemberInstall::Open(const char* area) const {
  auto db = std::make_unique<CDatabase>();
  db->OpenEx(ConnectFor(area));
  return db;
}

void MemberInstall::Exec(const char* area, const std::string& sql) {
  CDatabase db;
  db.OpenEx(ConnectFor(area));
  db.ExecuteSQL(sql);
}

void MemberInstall::ExecAccount(const std::string& sql) { Exec("QNACCOUN", sql); }

// Returns only the first column of the first row, as text. No row gives "", the same as an empty
// value. The SQL passes through RewriteSql for the connection's dialect first.
std::string MemberInstall::Query(const char* area, const std::string& sql) {
  CDatabase db;
  db.OpenEx(ConnectFor(area));
  qn::odbc::Statement statement(db.Connection());
  statement.ExecuteDirect(RewriteSql(db.Dialect(), sql));
  if (!statement.Fetch()) return "";
  std::string text;
  statement.GetText(1, text);
  return text;
}

std::string MemberInstall::QueryAccount(const std::string& sql) { return Query("QNACCOUN", sql); }
std::string MemberInstall::QueryAudit(const std::string& sql) { return Query("QNAUDIT", sql); }

long MemberInstall::Count(const char* area, const std::string& sql) {
  // Wraps any query as a subselect, so "SELECT * FROM Users" becomes "SELECT COUNT(*) FROM (SELECT
  // * FROM Users) AS counted". An empty answer makes atol give 0.
  return std::atol(Query(area, "SELECT COUNT(*) FROM (" + sql + ") AS counted").c_str());
}

long MemberInstall::CountAccount(const std::string& sql) { return Count("QNACCOUN", sql); }

// Chain 1, "Members", is the default and holds keys 1 to 3. Chain 2, "Staff", holds key 4. Key 5
// is in no chain. TrueLiteral supplies the dialect's true for the default flag.
void MemberInstall::SeedAccountDefaults(int32_t credits, int16_t rate, int16_t maxOnline) {
  const std::string t = TrueLiteral();
  ExecAccount("INSERT INTO Defaults (Credits, Rate, MaxOnline) VALUES (" + std::to_string(credits) +
              ", " + std::to_string(rate) + ", " + std::to_string(maxOnline) + ")");
  ExecAccount("INSERT INTO KeyChains (KeyChainID, KeyChain, IsDefault) VALUES (1, 'Members', " +
              t + ")");
  ExecAccount("INSERT INTO KeyChains (KeyChainID, KeyChain, IsDefault) VALUES (2, 'Staff', 0)");
  ExecAccount(
      "INSERT INTO Keys (KeyID, AppName, KeyName, Description, KeyCost) VALUES "
      "(1, 'chat', 'enter', 'Chat rooms', 0), (2, 'Files', 'Download', 'Downloads', 5), "
      "(3, 'files', 'upload', 'Uploads', 2), (4, 'Admin', 'Kick', 'Staff only', 0), "
      "(5, 'Games', 'Play', 'Games', 1)");
  ExecAccount("INSERT INTO Keys2Chains (KeyChainID, KeyID) VALUES (1, 1), (1, 2), (1, 3), (2, 4)");
}

}  // namespace qn::test
