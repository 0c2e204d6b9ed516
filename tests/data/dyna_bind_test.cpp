/*
 * Tests CDynaBind, a recordset whose columns and parameters are added at run time. The first group
 * needs no database. It checks how "Table.Column" and "alias.Column(Table)" names become FROM
 * entries, the limit of 100 columns and parameters, text buffer lengths, and the names handed to
 * field exchange. The data tests run in both storage modes on three seeded accounts: parameter
 * filters, DISTINCT, adding, editing and deleting with unqualified names, and CountRows. A
 * procedure called through the ODBC escape is tried on PostgreSQL only.
 */
#include <gtest/gtest.h>

#include "data_fixture.h"
#include "data_access/connection_pool.h"
#include "data_access/count_rows.h"
#include "data_access/dyna_bind.h"
#include "data_access/schema_recordsets.h"

using namespace qn::test;

namespace {

// Column bookkeeping needs no database.
class DynaBindColumns : public ::testing::Test {
 protected:
  // A null database: only bookkeeping is exercised, and the recordset is never opened.
  CDynaBind rs{nullptr};
};

// Table names are compared without regard to case, and the first spelling is kept.
TEST_F(DynaBindColumns, TablesDifferingOnlyInCaseAreOneFromEntry) {
  rs.AddColumn("Orders.Total", SQL_DOUBLE, 0);
  rs.AddColumn("orders.Qty", SQL_INTEGER, 0);
  EXPECT_EQ(rs.GetColumnCount(), 2);
  EXPECT_EQ(rs.TableList(), std::vector<std::string>{"Orders"});
  EXPECT_EQ(rs.GetDefaultSQL(), "Orders");
}

// The alias form gives the entry "Orders o" and drops "(Orders)" from the column name; plain
// Orders gets an entry of its own.
TEST_F(DynaBindColumns, AliasFormAddsItsOwnFromEntry) {
  rs.AddColumn("o.Total(Orders)", SQL_DOUBLE, 0);
  rs.AddColumn("Orders.Total", SQL_DOUBLE, 0);
  EXPECT_EQ(rs.TableList(), (std::vector<std::string>{"Orders o", "Orders"}));
  EXPECT_EQ(rs.ColumnName(0), "o.Total");
  EXPECT_EQ(rs.GetDefaultSQL(), "Orders o, Orders");
}

// A name without a dot and an SQL_BIGINT column are both refused. Of 101 columns or parameters
// only the first 100 are kept.
TEST_F(DynaBindColumns, UnusableColumnsAndOverflowBindNothing) {
  rs.AddColumn("NoDot", SQL_VARCHAR, 10);
  rs.AddColumn("Orders.Big", SQL_BIGINT, 0);
  EXPECT_EQ(rs.GetColumnCount(), 0);
  EXPECT_EQ(rs.m_nFields, 0);
  EXPECT_TRUE(rs.TableList().empty());
  for (int i = 0; i < 101; ++i) rs.AddColumn("T.c" + std::to_string(i), SQL_INTEGER, 0);
  EXPECT_EQ(rs.GetColumnCount(), 100);
  for (int i = 0; i < 101; ++i) rs.AddParam(std::make_unique<CDynaHolder>(int32_t{i}), SQL_INTEGER);
  EXPECT_EQ(rs.m_nParams, 100);
}

// Length 10 plus 2 gives 12; for the second column 1 plus 2 is 3, but its 30-character text is
// longer, so 30.
TEST_F(DynaBindColumns, TextLengthIsTheLargerOfLengthPlusTwoAndTheText) {
  rs.AddColumn("T.Name", SQL_VARCHAR, 10);
  EXPECT_EQ(rs.ColumnLength(0), 12);
  rs.AddColumn("ALongTableName.ALongColumnName", SQL_VARCHAR, 1);
  EXPECT_EQ(rs.ColumnLength(1), 30);
}

// DISTINCT is prefixed to the first field only, and each column name is bracketed and qualified by
// its alias or table. With both settings off, only the bracketed name is left.
TEST_F(DynaBindColumns, ExchangeNamesFollowQualifiedAndDistinct) {
  rs.AddColumn("o.Total(Orders)", SQL_DOUBLE, 0);
  rs.AddColumn("Orders.Qty", SQL_INTEGER, 0);
  rs.AddParam(std::make_unique<CDynaHolder>(std::string("x")), SQL_VARCHAR);
  rs.SetDistinct(TRUE);
  CFieldExchange fx;
  rs.DoFieldExchange(fx);
  ASSERT_EQ(fx.fields.size(), 2u);
  EXPECT_EQ(fx.fields[0].name, "DISTINCT o.[Total]");
  EXPECT_EQ(fx.fields[1].name, "Orders.[Qty]");
  ASSERT_EQ(fx.params.size(), 1u);
  EXPECT_EQ(fx.params[0].kind, FieldKind::Text);
  rs.SetQualifiedNames(FALSE);
  rs.SetDistinct(FALSE);
  CFieldExchange plain;
  rs.DoFieldExchange(plain);
  EXPECT_EQ(plain.fields[0].name, "[Total]");
}

class DynaBindData : public BothModesTest {
 protected:
  void SetUp() override {
    BothModesTest::SetUp();
    // A skipped or failed base setup leaves no usable database, so seeding stops.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = GetDatabase(AreaConnect("QNACCOUN"), false);
    CAccounts_2 rs(db_);
    rs.Open();
    for (const char* id : {"Ann", "Ben", "Cy"}) {
      rs.AddNew();
      rs.m_UserID = id;
      rs.m_Credits = 5;
      // Only Ben is dormant, and all three have 5 credits.
      rs.m_Dormant = id[0] == 'B';
      rs.Update();
    }
  }
  CDatabase* db_ = nullptr;
};

// The parameter "ben" finds "Ben", so the filter compares without regard to case in both modes.
// The SQL_BIT column comes back as an int32.
TEST_P(DynaBindData, ParametersSelectAndAliasesJoin) {
  CDynaBind rs(db_);
  rs.AddColumn("a.UserID(Accounts)", SQL_VARCHAR, 20);
  rs.AddColumn("a.Credits(Accounts)", SQL_INTEGER, 0);
  rs.AddColumn("a.Dormant(Accounts)", SQL_BIT, 0);
  rs.AddParam(std::make_unique<CDynaHolder>(std::string("ben")), SQL_VARCHAR);
  rs.m_strFilter = "a.UserID=?";
  rs.Open(CRecordset::snapshot, nullptr, CRecordset::readOnly);
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(std::get<std::string>(rs.Column(0)), "Ben");
  EXPECT_EQ(std::get<int32_t>(rs.Column(1)), 5);
  EXPECT_EQ(std::get<int32_t>(rs.Column(2)), TRUE);
}

TEST_P(DynaBindData, DistinctAndUnqualifiedUpdates) {
  CDynaBind distinct(db_);
  distinct.AddColumn("Accounts.Credits", SQL_INTEGER, 0);
  distinct.SetDistinct(TRUE);
  distinct.Open();
  // MoveLast comes before GetRecordCount, so the count covers every row: one, since all credits
  // are equal.
  distinct.MoveLast();
  EXPECT_EQ(distinct.GetRecordCount(), 1);
  distinct.Close();

  CDynaBind add(db_);
  add.SetQualifiedNames(FALSE);
  add.AddColumn("Accounts.UserID", SQL_VARCHAR, 20);
  add.AddColumn("Accounts.Credits", SQL_INTEGER, 0);
  add.Open(CRecordset::snapshot, nullptr, CRecordset::appendOnly);
  add.AddNew();
  std::get<std::string>(add.Column(0)) = "Dee";
  std::get<int32_t>(add.Column(1)) = 9;
  ASSERT_TRUE(add.Update());
  add.Close();

  CDynaBind edit(db_);
  edit.SetQualifiedNames(FALSE);
  edit.AddColumn("Accounts.UserID", SQL_VARCHAR, 20);
  edit.AddColumn("Accounts.Credits", SQL_INTEGER, 0);
  // Lower-case "dee" finds the row added as "Dee".
  edit.m_strFilter = "UserID='dee'";
  edit.Open();
  ASSERT_FALSE(edit.IsEOF());
  edit.Edit();
  std::get<int32_t>(edit.Column(1)) = 11;
  ASSERT_TRUE(edit.Update());
  EXPECT_EQ(CountRows(db_, "UserID", "Accounts", "Credits=11"), 1);
  edit.Delete();
  EXPECT_EQ(CountRows(db_, "UserID", "Accounts", "UserID='Dee'"), 0);
}

// Bad SQL, an unknown column or an unknown table give 0 instead of throwing, and the bracketed
// table name works in both modes.
TEST_P(DynaBindData, CountRowsCountsAndFailsToZero) {
  EXPECT_EQ(CountRows(db_, "UserID", "Accounts", ""), 3);
  EXPECT_EQ(CountRows(db_, "UserID", "[Accounts]", "Dormant=0"), 2);
  EXPECT_EQ(CountRows(db_, "UserID", "Accounts", "UserID='nobody'"), 0);
  EXPECT_EQ(CountRows(db_, "UserID", "Accounts", "UserID=='"), 0);
  EXPECT_EQ(CountRows(db_, "NoColumn", "Accounts", ""), 0);
  EXPECT_EQ(CountRows(db_, "UserID", "NoTable", ""), 0);
  // The failures left the connection usable and not busy.
  EXPECT_EQ(db_->OpenRecordsetCount(), 0);
  EXPECT_EQ(CountRows(db_, "*", "Accounts", "UserID='cy'"), 1);
}

QN_INSTANTIATE_BOTH_MODES(DynaBindData);

// Configured procedures are called through the recordset with the ODBC call
// escape; SQLite has no procedures, so only the one-database mode is tried.
class DynaBindCall : public DataTest {};

TEST_F(DynaBindCall, ProcedureResultsAndProceduresWithoutOutput) {
  QN_REQUIRE_POSTGRES();
  CDatabase* db = GetDatabase(AreaConnect("QNDB"), false);
  // Made in the test's fresh database, so TearDown's drop removes them.
  db->ExecuteSQL("CREATE FUNCTION qn_double(integer) RETURNS integer AS 'SELECT $1*2' LANGUAGE SQL");
  db->ExecuteSQL("CREATE TABLE qn_logged (t text)");
  db->ExecuteSQL(
      "CREATE FUNCTION qn_log(text) RETURNS void AS 'INSERT INTO qn_logged VALUES ($1)' LANGUAGE SQL");

  CDynaBind call(db);
  // A "Call." column receives the procedure's result.
  call.AddColumn("Call.Column00", SQL_INTEGER, 255);
  call.AddParam(std::make_unique<CDynaHolder>(int32_t{21}), SQL_INTEGER);
  call.Open(CRecordset::forwardOnly, "{CALL qn_double(?)}", CRecordset::readOnly);
  ASSERT_FALSE(call.IsEOF());
  EXPECT_EQ(std::get<int32_t>(call.Column(0)), 42);
  call.Close();

  // No output columns: the procedure runs, and the failure names the
  // missing columns, which the caller takes for success.
  CDynaBind log(db);
  log.AddParam(std::make_unique<CDynaHolder>(std::string("it's done")), SQL_VARCHAR);
  try {
    log.Open(CRecordset::forwardOnly, "{CALL qn_log(?)}", CRecordset::readOnly);
    FAIL() << "a recordset without columns opened";
  } catch (const CDBException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No columns were bound", 0), 0u) << e.what();
  }
  EXPECT_EQ(db->OpenRecordsetCount(), 0);
  // The procedure ran once; the quote is doubled in the filter's literal.
  EXPECT_EQ(CountRows(db, "*", "qn_logged", "t='it''s done'"), 1);
}

}  // namespace
