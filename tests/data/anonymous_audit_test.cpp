// The audit row a service posts for a request made before logon.
#include <gtest/gtest.h>

#include "data_fixture.h"
#include "server/core/member_link.h"
#include "data_access/connection_pool.h"
#include "data_access/schema_recordsets.h"

namespace qn::test {

class AnonymousAuditTest : public BothModesTest {};

// The service passes no user; the row carries a fixed placeholder as its user, and its id is
// non-zero, given by the database and not by the caller.
TEST_P(AnonymousAuditTest, RowNamesNoUserAndLeavesTheRestToTheDatabase) {
  AppendAnonymousAuditTrail("Logon", "Failed", "Bad password for 'x'");
  // Reads back through the audit area's connection from the pool.
  CAuditTrail_2 rows(GetDatabase(AreaConnect("QNAUDIT"), false));
  ASSERT_TRUE(rows.Open(CRecordset::snapshot));
  ASSERT_EQ(rows.GetRecordCount(), 1);
  EXPECT_EQ(rows.m_UserID, "<User not yet logged on>");
  EXPECT_EQ(rows.m_ServiceName, "Logon");
  EXPECT_EQ(rows.m_KeyWord, "Failed");
  EXPECT_EQ(rows.m_Description, "Bad password for 'x'");
  EXPECT_NE(rows.m_AuditTrailID, 0);
}

QN_INSTANTIATE_BOTH_MODES(AnonymousAuditTest);

// With no storage set up the call must not throw; the test passes by simply returning.
TEST(AnonymousAudit, WithoutADatabaseNothingEscapes) {
  AppendAnonymousAuditTrail("Logon", "k", "d");
}

}  // namespace qn::test
