/*
 * Implements the installer's database work over ODBC. A run holds at most one target database,
 * which OpenTarget opens with a transaction already begun. RunScript, AddDefaultRecords,
 * AddProcedures and an in-place Upgrade all work on it, and Commit or Rollback ends the
 * transaction and closes it. TableExists opens a connection of its own for each question.
 */
#include "tools/dbsetup/core/installer_databases.h"

#include "data_access/sql_dialect.h"
#include "data_access/sql_script.h"
#include "tools/dbsetup/core/installer_connection.h"
#include "tools/dbsetup/core/schema_scripts.h"
#include "tools/dbsetup/core/seed_records.h"
#include "tools/dbsetup/core/upgrade_databases.h"

namespace qn::dbsetup {

namespace {

class TargetSeeds : public ISeedTarget {
 public:
  explicit TargetSeeds(CDatabase& database) : database_(database) {}
  int32_t Insert(const std::string& sql, bool wantKey) override {
    database_.ExecuteSQL(sql);
    // The generated key is fetched only when the seed rows ask for it; otherwise 0.
    return wantKey ? database_.LastIdentity() : 0;
  }

 private:
  CDatabase& database_;
};

}  // namespace

// Work that was never committed is rolled back when the object goes away.
OdbcDatabaseWork::~OdbcDatabaseWork() { Rollback(); }

bool OdbcDatabaseWork::TableExists(const std::string& dataSource, const std::string& connect,
                                   const std::string& table) {
  CDatabase database;
  OpenInstallerDatabase(database, dataSource, connect, programDir_);
  return TableExistsOn(database, table);
}

void OdbcDatabaseWork::OpenTarget(const std::string& dataSource, const std::string& connect) {
  // A target that is still open is rolled back before the new one takes its place.
  Rollback();
  auto database = std::make_unique<CDatabase>();
  OpenInstallerDatabase(*database, dataSource, connect + ";Protocol=7.4-1", programDir_);
  database->BeginTrans();
  // target_ is set only after BeginTrans, so a failed open or begin leaves no target behind.
  target_ = std::move(database);
}

CDatabase& OdbcDatabaseWork::Target() {
  // Every call that needs the target fails with CDBException while none is open.
  if (!target_) throw CDBException("08003", "no target database is open");
  return *target_;
}

void OdbcDatabaseWork::RunScript(const std::string& script) { ::RunSqlScript(Target(), script); }

void OdbcDatabaseWork::AddDefaultRecords() {
  TargetSeeds seeds(Target());
  InsertSeedRows(seeds, StoredTrue(Target().Dialect()));
}

void OdbcDatabaseWork::AddProcedures() {
  CDatabase& database = Target();
  const ProceduresStatements statements = ProceduresFromScript(
      database.Dialect() == SqlDialect::PostgreSQL ? kPostgresScript : kSqliteQndbScript);
  // The column is added only when it is missing, while the createTable statements run on every
  // call.
  if (!ColumnExistsOn(database, "Databases", "ODBCConnectString")) database.ExecuteSQL(statements.addColumn);
  for (const std::string& statement : statements.createTable) database.ExecuteSQL(statement);
}

AttachmentMoves OdbcDatabaseWork::Upgrade(const UpgradeRequest& request, IUpgradeProgress& progress) {
  // With no new extension the upgrade writes into the open target; otherwise it gets no database.
  CUpgrade upgrade(request, progress, request.newExtension.empty() ? &Target() : nullptr);
  return upgrade.Run();
}

void OdbcDatabaseWork::Commit() {
  if (!target_) return;
  // Moving target_ out first leaves it empty even when CommitTrans or Close throws, so a later
  // Commit or Rollback does nothing.
  std::unique_ptr<CDatabase> database = std::move(target_);
  database->CommitTrans();
  database->Close();
}

void OdbcDatabaseWork::Rollback() {
  if (!target_) return;
  std::unique_ptr<CDatabase> database = std::move(target_);
  // A connection that cannot roll back has lost its transaction anyway.
  database->Rollback();
  database->Close();
}

}  // namespace qn::dbsetup
