// Recordset throughput on a per-area SQLite file: a single-row read by key
// (Accounts by UserID) and an insert (AuditTrail), through the recordset
// layer over ODBC, against the same work through the sqlite3 C API on the
// same file in the same run, two ways: a statement prepared per operation,
// and one statement prepared once and reset between operations (the most
// one thread gets from the file). The same journal settings on both sides:
// WAL, synchronous NORMAL, busy timeout.
//
//   data_recordset [seconds per figure]     (default 2)
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/registry.h"
#include "data_access/connection_pool.h"
#include "data_access/database.h"
#include "data_access/schema_recordsets.h"
#include "data_access/sql_script.h"

namespace {

using Clock = std::chrono::steady_clock;
// Keys cycle through member0 to member999 by `i % kAccounts`: operation 1234 reads or logs
// member234.
constexpr int kAccounts = 1000;
// Exactly 32 names, in the order that AccountRow's arrays and the loop in ReadWith index; Credits
// is position 15.
constexpr const char* kAccountColumns =
    "AccountNumber, Address1, Address2, BillingAddress1, BillingAddress2, BillingCity, "
    "BillingCompany, BillingCountry, BillingFirstName, BillingLastName, BillingState_Province, "
    "BillingZip, City, Company, Country, Credits, Dormant, FirstName, HomeEmail, InternetAlias, "
    "LastName, LastOn, LongProfile, MaxTimeOnline, Password, Phone, RatePerHour, ShortProfile, "
    "SignUpDate, State_Province, UserID, Zip";

// Each operation adds a result here, and the volatile write keeps the compiler from dropping the
// work that produced it.
volatile long g_sink = 0;

std::string UserId(int i) { return "member" + std::to_string(i); }

// Runs each operation for about `seconds` in all and returns operations per
// second of each. They take turns in ten slices, so that a change in the
// machine's load (it is shared) falls on each of them alike.
std::vector<double> Rates(double seconds, const std::vector<std::function<void(long)>>& ops) {
  // With seconds = 2, each operation gets ten slices of at least 0.2 s, so about 2 s each, and 6 s
  // for three operations.
  constexpr int kSlices = 10;
  std::vector<long> counts(ops.size(), 0);
  std::vector<double> elapsed(ops.size(), 0.0);
  for (int slice = 0; slice < kSlices; ++slice) {
    for (size_t k = 0; k < ops.size(); ++k) {
      const auto start = Clock::now();
      double spent = 0;
      do {
        // Runs in batches of 50, so a slice can overrun by up to 50 operations. counts[k] goes on
        // across slices, so each call gets the next key.
        for (int i = 0; i < 50; ++i) ops[k](counts[k]++);
        spent = std::chrono::duration<double>(Clock::now() - start).count();
      } while (spent < seconds / kSlices);
      // The rate divides by the time measured, not the time asked for, so an overrun slice does
      // not inflate it.
      elapsed[k] += spent;
    }
  }
  std::vector<double> rates;
  for (size_t k = 0; k < ops.size(); ++k) rates.push_back(static_cast<double>(counts[k]) / elapsed[k]);
  return rates;
}

void Check(int rc, sqlite3* db, const char* what) {
  // DONE and ROW also count as success, so a step result can be passed straight in. Any other code
  // prints SQLite's message and ends the whole process with 1.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Indexed by column position. A text column fills text[c] and any other column fills numbers[c];
// the unused one stays empty or zero.
struct AccountRow {
  std::string text[32];
  long numbers[32] = {};
};

const std::string kReadSql = std::string("SELECT ") + kAccountColumns + " FROM Accounts WHERE UserID=?";
constexpr const char* kInsertSql =
    "INSERT INTO AuditTrail (UserID, AuditDate, AuditTime, ServiceName, KeyWord, Description, "
    "strAuditTime, dblAuditTime) VALUES (?,?,?,?,?,?,?,?)";

// Binds, steps and copies out every column, as the recordset fills its
// members; the caller prepares and finalizes or resets.
void ReadWith(sqlite3_stmt* st, int i) {
  const std::string id = UserId(i % kAccounts);
  // The explicit length saves a scan for the NUL. SQLITE_TRANSIENT makes SQLite copy `id`, which
  // is destroyed when the call returns.
  sqlite3_bind_text(st, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  AccountRow row;
  // With no matching row, the row stays zeroed and adds 0 to the sink.
  if (sqlite3_step(st) == SQLITE_ROW) {
    // Every column copied out, as the recordset fills its members.
    for (int c = 0; c < 32; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.text[c].assign(text, static_cast<size_t>(sqlite3_column_bytes(st, c)));
      } else {
        // NULL and non-text columns go through sqlite3_column_int; NULL reads as 0.
        row.numbers[c] = sqlite3_column_int(st, c);
      }
    }
  }
  g_sink = g_sink + row.numbers[15];
}

void RawRead(sqlite3* db, int i) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, kReadSql.c_str(), -1, &st, nullptr), db, "prepare");
  ReadWith(st, i);
  // Finalizing each time makes every read pay for a fresh prepare, like a recordset opened per
  // call.
  sqlite3_finalize(st);
}

void ReusedRead(sqlite3_stmt* st, int i) {
  ReadWith(st, i);
  // Reset lets the same statement step again; the next call's bind replaces the old UserID.
  sqlite3_reset(st);
}

void InsertWith(sqlite3* db, sqlite3_stmt* st, int i) {
  const std::string id = UserId(i % kAccounts);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  // String literals outlive the statement, so SQLITE_STATIC binds them without a copy; only the
  // per-call id needs TRANSIENT.
  sqlite3_bind_text(st, 2, "2026-12-08 12:00:00", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, "2026-12-08 12:00:00", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, "Logon", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 5, "Logon", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 6, "Member logged on", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 7, "12:00:00", -1, SQLITE_STATIC);
  sqlite3_bind_double(st, 8, 46000.5);
  // A lock held past the busy timeout, or a constraint error, ends the run here.
  Check(sqlite3_step(st), db, "insert");
  g_sink = g_sink + static_cast<long>(sqlite3_last_insert_rowid(db));
}

void RawInsert(sqlite3* db, int i) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, kInsertSql, -1, &st, nullptr), db, "prepare");
  InsertWith(db, st, i);
  sqlite3_finalize(st);
}

void ReusedInsert(sqlite3* db, sqlite3_stmt* st, int i) {
  InsertWith(db, st, i);
  sqlite3_reset(st);
}

void RecordsetRead(CDatabase* db, int i) {
  CAccounts_2 rs(db);
  // The key is spliced into the filter text, so each open builds and prepares a new statement, as
  // RawRead does.
  rs.m_strFilter = "UserID='" + UserId(i % kAccounts) + "'";
  rs.Open(CRecordset::snapshot, nullptr, CRecordset::readOnly);
  g_sink = g_sink + rs.m_Credits;
  rs.Close();
}

void FillAudit(CAuditTrail_2& rs, int i) {
  rs.m_UserID = UserId(i % kAccounts);
  rs.m_AuditDate = 1796731200;
  rs.m_AuditTime = 1796731200;
  rs.m_ServiceName = "Logon";
  rs.m_KeyWord = "Logon";
  rs.m_Description = "Member logged on";
  rs.m_strAuditTime = "12:00:00";
  rs.m_dblAuditTime = 46000.5;
}

void RecordsetInsert(CDatabase* db, int i) {
  CAuditTrail_2 rs(db);
  // The inserted key is asked for before AddNew and read after Update.
  rs.Open(CRecordset::snapshot, nullptr, CRecordset::appendOnly);
  rs.WantInsertedKey();
  rs.AddNew();
  FillAudit(rs, i);
  rs.Update();
  g_sink = g_sink + rs.GetInsertedKey();
  rs.Close();
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0. Then each slice runs a single batch of 50 calls.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // mkdtemp fills the X's in place, so `pattern` then names the new directory that is later
  // removed.
  char pattern[] = "/tmp/qn-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  setenv("QN_ROOT", pattern, 1);
  const std::filesystem::path dir = std::filesystem::path(pattern) / "var/lib/quillnet";
  std::filesystem::create_directories(dir);
  CQuillnetRegistry().WriteString("General", "ODBCType", "MSAccess");

  // The two area files from the installation scripts, seeded through the
  // recordsets.
  for (const char* area : {"QNACCOUN", "QNAUDIT"}) {
    CDatabase setup;
    setup.OpenEx("Driver={Quillnet SQLite3};Database=" + (dir / (std::string(area) + ".MDB")).string());
    RunSqlScript(setup, ReadScriptFile(std::string(QN_DATA_DIR) + "/schema-sqlite/" + area + ".sql"));
  }
  // The DBQ names must match the files created above, in `dir` under QN_ROOT.
  CDatabase* accounts = GetDatabase("DSN=Quillnet Server;DBQ=QNACCOUN.MDB", false);
  CDatabase* audit = GetDatabase("DSN=Quillnet Server;DBQ=QNAUDIT.MDB", false);
  {
    // One transaction around the 1000 inserts means one commit instead of one per row.
    accounts->ExecuteSQL("BEGIN");
    CAccounts_2 rs(accounts);
    rs.Open(CRecordset::snapshot, nullptr, CRecordset::appendOnly);
    for (int i = 0; i < kAccounts; ++i) {
      rs.AddNew();
      rs.m_UserID = UserId(i);
      rs.m_FirstName = "First";
      rs.m_LastName = "Last";
      rs.m_Address1 = "1 Main Street";
      rs.m_City = "Springfield";
      // Credits = i gives every member a distinct value, which RecordsetRead sums.
      rs.m_Credits = i;
      rs.m_LongProfile = std::string(400, 'p');
      rs.Update();
    }
    rs.Close();
    accounts->ExecuteSQL("COMMIT");
  }

  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE the open fails if setup did not produce the file, and main returns
  // 1.
  if (sqlite3_open_v2((dir / "QNACCOUN.MDB").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return 1;
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The ODBC connection holds the same files, so a lock waits up to 10 s instead of failing Check.
  sqlite3_busy_timeout(raw, 10000);
  sqlite3* rawAudit = nullptr;
  if (sqlite3_open_v2((dir / "QNAUDIT.MDB").c_str(), &rawAudit, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return 1;
  sqlite3_exec(rawAudit, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(rawAudit, 10000);

  // Prepared once for the reused path and finalized only at the end.
  sqlite3_stmt* readStatement = nullptr;
  Check(sqlite3_prepare_v2(raw, kReadSql.c_str(), -1, &readStatement, nullptr), raw, "prepare");
  sqlite3_stmt* insertStatement = nullptr;
  Check(sqlite3_prepare_v2(rawAudit, kInsertSql, -1, &insertStatement, nullptr), rawAudit, "prepare");

  // The order of the lambdas fixes the indices read below: 0 is the recordset, 1 is per-op
  // sqlite3, 2 is reused.
  const std::vector<double> reads =
      Rates(seconds, {[&](long i) { RecordsetRead(accounts, static_cast<int>(i)); },
                      [&](long i) { RawRead(raw, static_cast<int>(i)); },
                      [&](long i) { ReusedRead(readStatement, static_cast<int>(i)); }});
  // All three insert paths add rows to the same AuditTrail, so the table grows as they alternate.
  const std::vector<double> inserts =
      Rates(seconds, {[&](long i) { RecordsetInsert(audit, static_cast<int>(i)); },
                      [&](long i) { RawInsert(rawAudit, static_cast<int>(i)); },
                      [&](long i) { ReusedInsert(rawAudit, insertStatement, static_cast<int>(i)); }});
  const double readRs = reads[0], readRaw = reads[1], readReused = reads[2];
  const double insertRs = inserts[0], insertRaw = inserts[1], insertReused = inserts[2];

  std::printf("sqlite3 %s, %d accounts, %.1f s per figure\n", sqlite3_libversion(), kAccounts, seconds);
  std::printf("sqlite3 per op: prepared, run and finalized each time; reused: prepared once, reset\n");
  std::printf("%-26s %12s %14s %6s %14s %6s\n", "operation", "recordset/s", "sqlite3 per op", "ratio",
              "sqlite3 reused", "ratio");
  // A ratio above 1 means the recordset outran sqlite3.
  std::printf("%-26s %12.0f %14.0f %6.2f %14.0f %6.2f\n", "read Accounts by UserID", readRs, readRaw,
              readRs / readRaw, readReused, readRs / readReused);
  std::printf("%-26s %12.0f %14.0f %6.2f %14.0f %6.2f\n", "insert AuditTrail", insertRs, insertRaw,
              insertRs / insertRaw, insertReused, insertRs / insertReused);

  // Statements are finalized before their connections close, since sqlite3_close refuses a
  // connection with live statements.
  sqlite3_finalize(readStatement);
  sqlite3_finalize(insertStatement);
  sqlite3_close(raw);
  sqlite3_close(rawAudit);
  TermDatabasePool();
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing.
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
