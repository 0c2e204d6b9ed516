// Every streamed list of every service against the real server, in both
// storage modes, with more rows than the row stream's first share and two
// pulse steps take: all rows in their order, the end, and no audit row.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/database_seed.h"
#include "support/filelib_seed.h"
#include "support/mail_seed.h"
#include "support/member_client.h"
#include "support/member_install.h"
#include "support/message_seed.h"
#include "support/server_process.h"

namespace {

using qn::client::TableReply;
using qn::test::Code;
using qn::test::Ended;
using qn::test::MemberInstall;
using qn::test::StorageMode;

// Past the own turn's share and two pulse steps.
constexpr int kRows = 70;
const std::string kMember = "Lister";

// Zero-pads below ten so that text order matches number order: Numbered("L", 7) gives "L07", which
// sorts before "L42", while "L7" would not. Counts of 100 or more get three digits, so this only
// holds while kRows stays below 100.
std::string Numbered(const std::string& prefix, int n) {
  return prefix + (n < 10 ? "0" : "") + std::to_string(n);
}

// prefix00 .. the count's.
std::vector<std::string> NumberedList(const std::string& prefix, int count) {
  // NumberedList("k", 3) gives k00, k01, k02; a count of zero gives an empty list.
  std::vector<std::string> texts;
  for (int n = 0; n < count; ++n) texts.push_back(Numbered(prefix, n));
  return texts;
}

// The trees the tests seed: "Top", and below it Sub00 ...
std::vector<std::string> Tree() {
  // The parent comes before its children, so the list holds kRows + 1 names: Top, Sub00 … Sub69.
  std::vector<std::string> names = NumberedList("Sub", kRows);
  names.insert(names.begin(), "Top");
  return names;
}

// A text column of every row.
std::vector<std::string> Column(const TableReply& reply, size_t column) {
  std::vector<std::string> texts;
  // Reads one cell per row with no bounds check on column. A cell that holds no text makes
  // std::get throw, which ends the test with an error rather than a plain mismatch.
  for (const auto& row : reply.rows) texts.push_back(std::get<std::string>(row[column]));
  return texts;
}

// Each test runs once per StorageMode. SetUp prepares an installation but does not start the
// server, so a test can seed rows first and then call Start.
class ListStreams : public ::testing::TestWithParam<StorageMode> {
 protected:
  // Postgres runs are skipped when no test server is configured. Access runs always go ahead.
  void SetUp() override {
    if (GetParam() == StorageMode::Postgres && !qn::test::PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    // The port is chosen before the installation is created, because Create takes it and Start
    // later uses the same port.
    port_ = qn::test::FindFreePort();
    std::string error;
    ASSERT_TRUE(install_.Create(GetParam(), port_, &error)) << error;
    install_.SeedAccountDefaults(1000, 0, -1);
  }
  void TearDown() override {
    // Stop is checked only when the server still runs, since a test may already have stopped it
    // itself.
    if (server_.IsRunning()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    // Adds the server's standard error only when the test failed, so that a wrong list can be
    // traced to server-side messages.
    if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << server_.StderrText();
  }
  // Starts the server on what was seeded and logs the member on.
  void Start() {
    // A generous start: the sanitizer build on a loaded machine is slow.
    ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_, 60000))
        << server_.StderrText();
    ASSERT_TRUE(member_.Open(port_));
    // Creating the account is what logs the member on, so every later List call runs as kMember.
    ASSERT_TRUE(Ended(member_.Call("Logon", "CreateAccount", {kMember, "pw"})));
    // The baseline is taken after logon, so that the logon's own audit rows do not count. Every
    // test then compares Audits() with it to show that listing wrote no audit row.
    audits_ = Audits();
  }
  // The count comes back as text and is compared as text, so the two sides must be produced the
  // same way.
  std::string Audits() { return install_.QueryAudit("SELECT COUNT(*) FROM AuditTrail"); }
  // Returns the reply even when the checks fail, so the caller's column comparison still runs and
  // reports the rows it got.
  TableReply List(const std::string& service, const std::string& item,
                  const std::vector<std::string>& params = {}) {
    const TableReply reply = member_.Call(service, item, params);
    EXPECT_TRUE(Ended(reply)) << item << " code " << Code(reply);
    EXPECT_TRUE(reply.schema.has_value()) << item;
    return reply;
  }

  // The list asked for by a member of its own (made here), who then shuts
  // down his sending side: the whole list comes, then the close.
  TableReply ListThenHalfClose(const std::string& account, const std::string& service, const std::string& item,
                               const std::vector<std::string>& params = {}) {
    // A second connection with its own account, so that closing its sending side leaves member_
    // untouched.
    qn::test::Member closer;
    EXPECT_TRUE(closer.Open(port_));
    EXPECT_TRUE(Ended(closer.Call("Logon", "CreateAccount", {account, "pw"})));
    // The request goes out under id 50, and ReadTable below waits for replies with that same id.
    EXPECT_TRUE(closer.client.Request(50, service, item, qn::client::Params(params)));
    // Half-closes only after the request is written. The server must still stream every row and
    // the end before closing.
    EXPECT_EQ(::shutdown(closer.client.fd(), SHUT_WR), 0);
    // A read that times out after 20000 ms yields an empty reply, which then fails the Ended check
    // instead of crashing.
    const TableReply reply = qn::client::ReadTable(closer.client, 50, 20000).value_or(TableReply{});
    EXPECT_TRUE(Ended(reply)) << item << " code " << Code(reply);
    // After the list, the server is expected to close its side of the connection within 10
    // seconds.
    EXPECT_TRUE(closer.client.WaitClosed(10000)) << item;
    return reply;
  }

  // Zero until SetUp picks a free port.
  uint16_t port_ = 0;
  MemberInstall install_;
  qn::test::ServerProcess server_;
  qn::test::Member member_;
  std::string audits_;
};

TEST_P(ListStreams, AccountSearchesKeysAndMembersOnline) {
  std::string accounts, keys, links;
  for (int n = 0; n < kRows; ++n) {
    const std::string id = Numbered("L", n);
    // The leading separator is left out for n == 0, so each string is one VALUES list and each
    // table is filled by one statement. Key n gets id 100 + n and is put on chain 1.
    accounts += std::string(n ? ", " : "") + "('" + id + "', 'pw', 10, 0, -1, 'F" + id + "', 'Z')";
    keys += std::string(n ? ", " : "") + "(" + std::to_string(100 + n) + ", 'BULK', '" + id + "', '', 0)";
    links += std::string(n ? ", " : "") + "(1, " + std::to_string(100 + n) + ")";
  }
  install_.ExecAccount(
      "INSERT INTO Accounts (UserID, Password, Credits, RatePerHour, MaxTimeOnline, FirstName, LastName) "
      "VALUES " + accounts);
  install_.ExecAccount("INSERT INTO Keys (KeyID, AppName, KeyName, Description, KeyCost) VALUES " + keys);
  install_.ExecAccount("INSERT INTO Keys2Chains (KeyChainID, KeyID) VALUES " + links);
  Start();

  // The range L00 to L99 covers L00 … L69, so every seeded account is expected in ascending order.
  EXPECT_EQ(Column(List("Account", "FindByUserID", {"L00", "L99"}), 0), NumberedList("L", kRows));
  // First names are "F" plus the user id (FL00 … FL69), which lie between FL and FM. Column 1
  // holds them.
  EXPECT_EQ(Column(List("Account", "FindByFirstName", {"FL", "FM"}), 1), NumberedList("FL", kRows));
  const TableReply all = List("Account", "GetKeys");
  // The count in the schema and the rows actually received must agree.
  EXPECT_EQ(all.schema->rowCount, kRows + 3);
  EXPECT_EQ(all.rows.size(), static_cast<size_t>(kRows + 3));
  // The app name is given in lower case yet is expected to find the 'BULK' keys. Their order is
  // not checked, hence the sort.
  std::vector<std::string> names = Column(List("Account", "GetKeysForApp", {"bulk"}), 1);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, NumberedList("L", kRows));
  // Only the member logged on by Start is online.
  EXPECT_EQ(Column(List("Account", "GetUsersOnline"), 0), std::vector<std::string>{kMember});
  EXPECT_EQ(Audits(), audits_);
}

TEST_P(ListStreams, FileLibraryFilesKeywordsAndTree) {
  // One statement per table: the rows alone, no files on disk.
  const std::string date = qn::test::FileLibrarySeed::Timestamp(1000000000);
  std::string folders = "(1, 'Top', -1, -1, '', 0)", files, links, keywords;
  for (int n = 0; n < kRows; ++n) {
    const std::string sep = n ? ", " : "";
    const std::string id = std::to_string(1 + n);
    // Sub folders get ids from 10 upward, so they cannot clash with Top's id of 1.
    folders += ", (" + std::to_string(10 + n) + ", '" + Numbered("Sub", n) + "', 0, -1, '', 0)";
    // Files get ids 1 + n and are all linked to directory 1, while every keyword belongs to file
    // 1.
    files += sep + "(" + id + ", '" + Numbered("f", n) + ".txt', 'txt', 1, " + date + ", 'Dora', '', 1, '', '', " +
             date + ")";
    links += sep + "(1, " + id + ")";
    keywords += sep + "(1, '" + Numbered("k", n) + "')";
  }
  install_.Exec("QNFILE", "INSERT INTO Directories (DirectoryID, DirectoryName, ParentDirectory, ReadKeyID, "
                          "UploadPath, WriteKeyID) VALUES " + folders);
  install_.Exec("QNFILE", "INSERT INTO Files (FileID, FileName, FileExtension, FileSize, LastModDate, "
                          "UploadedBy, FileLocation, SuggFolder, ShortDescription, LongDescription, "
                          "DateUploaded) VALUES " + files);
  install_.Exec("QNFILE", "INSERT INTO Files2Directories (DirectoryID, FileID) VALUES " + links);
  install_.Exec("QNFILE", "INSERT INTO Keywords (FileID, Keyword) VALUES " + keywords);
  Start();

  // Expects f00.txt … f69.txt in name order, built by the lambda from the numbered list.
  EXPECT_EQ(Column(List("FileLib", "GetFiles4FolderByNameAsc", {"1"}), 1), [] {
    std::vector<std::string> names;
    for (const std::string& name : NumberedList("f", kRows)) names.push_back(name + ".txt");
    return names;
  }());
  std::vector<std::string> words = Column(List("FileLib", "GetKeywordsForFile", {"1"}), 1);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, NumberedList("k", kRows));
  EXPECT_EQ(Column(List("FileLib", "GetFolderTree"), 1), Tree());
  EXPECT_EQ(Audits(), audits_);
  // The tree is listed again over a half-closed connection and must arrive in full.
  EXPECT_EQ(Column(ListThenHalfClose("Closer", "FileLib", "GetFolderTree"), 1), Tree());
}

TEST_P(ListStreams, MessageHeadersReadersAndFolders) {
  qn::test::MessageSeed messages(install_);
  // Top has no parent (-1). "first" is dated a day before every seeded header, so it must come
  // last when the newest come first.
  const int32_t top = messages.AddFolder("Top", -1);
  const int32_t first = messages.AddMessage(top, "first", "Dora", "2024-01-01 00:00:00");
  // One statement per table, each row a minute after the one before.
  std::string folders, headers, readings;
  for (int n = 0; n < kRows; ++n) {
    const std::string sep = n ? ", " : "";
    // Turns n into hh:mm, one minute per row: n = 65 gives 01:05:00, and n = 3 gives 00:03:00.
    const std::string at = Numbered("", n / 60) + ":" + Numbered("", n % 60) + ":00";
    folders += sep + "('" + Numbered("Sub", n) + "', " + std::to_string(top) + ", 0, -1, -1)";
    headers += sep + "('" + Numbered("T", n) + "', '', 'Dora', " + std::to_string(top) + ", " +
               messages.Timestamp("2024-01-02 " + at) + ")";
    readings += sep + "(" + std::to_string(first) + ", '" + Numbered("R", n) + "', " +
                messages.Timestamp("2024-02-01 " + at) + ")";
  }
  messages.Exec("INSERT INTO Folders (Folder, ParentID, Code, ReadKey, WriteKey) VALUES " + folders);
  messages.Exec("INSERT INTO Messages (Title, Msg, UserID, FolderID, Date) VALUES " + headers);
  messages.Exec("INSERT INTO MsgRead (MsgID, UserID, Date) VALUES " + readings);
  Start();

  // Newest first.
  std::vector<std::string> titles = NumberedList("T", kRows);
  // The headers run T69 … T00, then "first". Readers are also expected newest first, R69 … R00.
  std::reverse(titles.begin(), titles.end());
  titles.push_back("first");
  EXPECT_EQ(Column(List("Message", "GetMessageHeaders", {std::to_string(top)}), 0), titles);
  std::vector<std::string> readers = NumberedList("R", kRows);
  std::reverse(readers.begin(), readers.end());
  EXPECT_EQ(Column(List("Message", "GetMessageUserReadList", {std::to_string(first)}), 1), readers);
  EXPECT_EQ(Column(List("Message", "GetMessageFolders"), 1), Tree());
  EXPECT_EQ(Audits(), audits_);
}

TEST_P(ListStreams, DatabaseSearchesDistinctValuesAndFields) {
  qn::test::DatabaseSeed seed(install_);
  std::string error;
  // The seed's tables must exist before the People rows are inserted.
  ASSERT_TRUE(seed.Create(&error)) << error;
  std::string people;
  for (int n = 0; n < kRows; ++n)
    people += std::string(n ? ", " : "") + "(" + std::to_string(1000 + n) + ", '" + Numbered("P", n) + "', '" +
              kMember + "')";
  seed.Exec(false, "INSERT INTO People (PersonID, Name, Owner) VALUES " + people);
  Start();

  // The catalogue's own sort (Name) and read filter (the member's rows).
  EXPECT_EQ(Column(List("Database", "Search", {"People", "People.Name", "", ""}), 0), NumberedList("P", kRows));
  const TableReply names = List("Database", "GetUniqueFieldValues", {"People", "People.Name"});
  // The names are all distinct, so there is one unique value per row.
  EXPECT_EQ(names.rows.size(), static_cast<size_t>(kRows));
  EXPECT_FALSE(List("Database", "GetFieldInfo", {"People"}).rows.empty());
  EXPECT_FALSE(List("Database", "GetAllDatabases").rows.empty());
  EXPECT_EQ(Audits(), audits_);
  // Before the operator's databases go with the seed.
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_P(ListStreams, MailListingMarksWhatWentOutAndSendsItsReceipts) {
  qn::test::MailSeed mail(install_);
  mail.AddAccount("Sender");
  // Each recipient gets kRows letters. Only kMember also gets "Last", the one letter asking for a
  // receipt.
  mail.AddLetters(kMember, kRows);
  mail.AddLetters("Closer", kRows);
  qn::test::MailSeed::Letter last;
  last.recipient = kMember;
  last.subject = "Last";
  last.receipt = true;
  mail.AddLetter(last);
  Start();

  std::vector<std::string> subjects;
  // The subjects are expected to run Letter 1 … Letter 70 in order, followed by Last.
  for (int n = 1; n <= kRows; ++n) subjects.push_back("Letter " + std::to_string(n));
  subjects.push_back("Last");
  EXPECT_EQ(Column(List("Email", "GetMail"), 1), subjects);
  // Listing is expected to mark every letter read and to send exactly one receipt, for Last, back
  // to Sender.
  EXPECT_EQ(mail.Unread(kMember), 0);
  EXPECT_EQ(mail.Messages("RecipID='Sender' AND Subject='Delivery Return Receipt'"), 1);
  // A second listing returns nothing, because what went out the first time is marked.
  EXPECT_TRUE(member_.Call("Email", "GetMail").rows.empty());
  EXPECT_EQ(Audits(), audits_);
  // Closer got no Last letter, so it expects only the numbered subjects.
  subjects.pop_back();
  EXPECT_EQ(Column(ListThenHalfClose("Closer", "Email", "GetMail"), 1), subjects);
}

INSTANTIATE_TEST_SUITE_P(BothStorageModes, ListStreams,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres),
                         [](const auto& info) { return std::string(qn::test::StorageModeName(info.param)); });

}  // namespace
