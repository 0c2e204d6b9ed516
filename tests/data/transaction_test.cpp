// Transactions on a pooled connection, in both storage modes: rows written
// between BeginTrans and CommitTrans are seen by others together at the
// commit, or never after a rollback, and a reading that another request
// holds open on the same connection reads on across either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "data_fixture.h"
#include "data_access/connection_pool.h"
#include "data_access/schema_recordsets.h"

using namespace qn::test;

namespace {

class Transactions : public BothModesTest {
 protected:
  static CDatabase* Files() { return GetDatabase(AreaConnect("QNFILE"), false); }

  static void AddKeyword(CDatabase* db, int32_t fileId, const std::string& text) {
    CKeywords_2 rs(db);
    rs.m_strFilter = "KeywordID = 0";
    rs.Open(CRecordset::snapshot, nullptr, CRecordset::appendOnly);
    rs.AddNew();
    rs.SetFieldNull(&rs.m_KeywordID);
    rs.m_FileID = fileId;
    rs.m_Keyword = text;
    rs.SetFieldDirty(&rs.m_FileID);
    rs.SetFieldDirty(&rs.m_Keyword);
    rs.Update();
  }

  // Keywords of the file as a connection of its own sees them.
  long SeenElsewhere(int32_t fileId) {
    CDatabase other;
    other.OpenEx(DatabasePoolKey(AreaConnect("QNFILE"), GetParam() == StorageMode::AreaFiles,
                                 CQuillnetRegistry().ReadString("General", "ODBCConnectString", "")));
    CKeywords_2 rs(&other);
    rs.m_strFilter = "FileID=" + std::to_string(fileId);
    rs.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
    long count = 0;
    for (; !rs.IsEOF(); rs.MoveNext()) ++count;
    return count;
  }
};

TEST_P(Transactions, RowsAreSeenTogetherAtTheCommitOrNeverAfterARollback) {
  CDatabase* db = Files();
  for (int i = 0; i < 300; ++i) AddKeyword(db, 1, "listed " + std::to_string(i));

  // Another member's list, open on the connection while the rows are written.
  CDatabase* lister = Files();
  CKeywords_2 list(lister);
  list.m_strFilter = "FileID=1";
  list.m_strSort = "KeywordID";
  list.Open(CRecordset::forwardOnly, nullptr, CRecordset::readOnly);
  std::vector<std::string> listed;
  auto readSome = [&](int rows) {
    for (int i = 0; i < rows && !list.IsEOF(); ++i, list.MoveNext()) listed.push_back(list.m_Keyword);
  };
  readSome(100);

  CDatabase* writer = Files();
  writer->BeginTrans();
  AddKeyword(writer, 2, "first");
  AddKeyword(writer, 2, "second");
  EXPECT_EQ(SeenElsewhere(2), 0);
  writer->CommitTrans();
  EXPECT_EQ(SeenElsewhere(2), 2);
  readSome(100);

  writer = Files();
  writer->BeginTrans();
  AddKeyword(writer, 3, "taken back");
  writer->Rollback();
  EXPECT_EQ(SeenElsewhere(3), 0);
  // After either, the connection writes at once again.
  AddKeyword(writer, 4, "alone");
  EXPECT_EQ(SeenElsewhere(4), 1);

  readSome(1000);
  ASSERT_EQ(listed.size(), 300u);
  EXPECT_EQ(listed.back(), "listed 299");
}

QN_INSTANTIATE_BOTH_MODES(Transactions);

}  // namespace
