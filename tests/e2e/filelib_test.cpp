// The file library against the real server, in both storage modes: file
// lists in every order, folder keys, the folder tree, details, keywords,
// downloads with their charges and counts, uploads with their rows, and
// uploads that cannot complete leaving nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_access/database.h"
#include "server/data/folder_tree.h"
#include "support/filelib_seed.h"
#include "support/member_client.h"
#include "support/member_install.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using qn::client::Bytes;
using qn::client::Params;
using qn::client::ProtocolClient;
using qn::client::TableReply;
using qn::test::FileLibrarySeed;
using qn::test::MemberInstall;
using qn::test::StorageMode;

constexpr std::time_t kDay = 86400;
// Four stamps a day apart, kD1 oldest and kD4 newest; the sample files take them as modification
// and upload times, so sorting by date has a single answer.
constexpr std::time_t kD1 = 1000000000, kD2 = kD1 + kDay, kD3 = kD2 + kDay, kD4 = kD3 + kDay;
// The code these tests expect whenever a folder or file cannot be reached: absent, behind a key
// the member does not hold, or named by text that is no number.
constexpr uint16_t kNoFolderOrFile = 0x1307;

// std::get throws std::bad_variant_access when the cell holds another type, so a column of the
// wrong kind fails the test instead of yielding a value.
std::string Text(const qn::DecodedValue& value) { return std::get<std::string>(value); }
int32_t Number(const qn::DecodedValue& value) { return std::get<int32_t>(value); }
using qn::test::Code;
using qn::test::Ended;
using qn::test::Wire;

// A column of a table reply, as numbers.
std::vector<int32_t> Numbers(const TableReply& reply, size_t column) {
  // Reads one column of every row in reply order, so callers can compare against whole id lists
  // such as {1, 2, 4, 3}.
  std::vector<int32_t> values;
  for (const auto& row : reply.rows) values.push_back(Number(row[column]));
  return values;
}

// A member's client with the file library's requests and transfers.
class Member : public qn::test::Member {
 public:
  // Both steps must succeed; the flags go straight to Hello, so later transfers on this connection
  // run under them.
  bool Open(uint16_t port, uint8_t flags) {
    return client.Connect(port) && client.Hello(flags).has_value();
  }
  // Every call goes to the FileLib service with all parameters as strings, including numbers such
  // as folder ids.
  TableReply Lib(const std::string& item, const std::vector<std::string>& params = {}) {
    return Call("FileLib", item, params);
  }
  // Anything but exactly one row gives -1, which no balance in these tests reaches, so a refused
  // balance query shows up as a mismatch.
  int32_t Credits() {
    const TableReply reply = Call("Account", "GetCredits");
    return reply.rows.size() == 1 ? Number(reply.rows[0][0]) : -1;
  }
  // The file's bytes, after checking the rows announced; "code N" on refusal.
  std::string Download(int32_t fileId, std::time_t* modified = nullptr) {
    // The file id is the second parameter; the first is "x" here and "" elsewhere.
    const TableReply reply = Lib("ReceiveFile", {"x", std::to_string(fileId)});
    // A refusal arrives as a result code instead of a table and is folded into text, so tests
    // compare it with "code " plus the expected number.
    if (reply.result) return "code " + std::to_string(*reply.result);
    EXPECT_TRUE(reply.ended);
    // Row 0 carries the modification time and every later row a piece of the file; the announced
    // rowCount must match the rows that came.
    if (!reply.schema || reply.rows.empty()) return "no rows";
    EXPECT_EQ(reply.schema->rowCount, static_cast<int32_t>(reply.rows.size()));
    const auto& stamp = std::get<std::vector<uint8_t>>(reply.rows[0][0]);
    // The stamp is decoded only when it is exactly four bytes; downloading gamma.bin, for
    // instance, yields kD1.
    if (modified != nullptr && stamp.size() == 4) *modified = qn::GetU32(stamp.data());
    std::string data;
    // Pieces start at row 1 and hold at most 768 bytes each: the 2000-byte keyed.dat arrives as
    // 768, 768 and 464, three rows after the time row.
    for (size_t i = 1; i < reply.rows.size(); ++i) {
      const auto& bytes = std::get<std::vector<uint8_t>>(reply.rows[i][0]);
      EXPECT_LE(bytes.size(), 768u);
      data.append(bytes.begin(), bytes.end());
    }
    return data;
  }
  // Starts an upload and sends the time and the data; `finish` sends the
  // closing empty block. The reply so far: the schema, or a refusal.
  TableReply StartUpload(uint16_t id, const std::vector<std::string>& params,
                         const std::string& data, uint32_t time) {
    // The first reply decides the path: a result packet means the server refused before taking any
    // data; anything else is the table's schema.
    EXPECT_TRUE(client.Request(id, "FileLib", "SendFile", Params(params)));
    TableReply reply;
    // When nothing comes within 15000 ms, the empty reply goes back with neither schema nor
    // result, and callers see that through schema.
    auto first = client.ReadReply(15000);
    if (!first) return reply;
    if (first->type == qn::kPacketResult) {
      // The code is the body's first two bytes, decoded by qn::GetU16.
      reply.result = qn::GetU16(first->body.data());
      return reply;
    }
    reply.schema = qn::DecodeSchema(first->body.data(), first->body.size());
    // The modification time goes first as four bytes, low byte first: 0x01020304 would be sent as
    // 04 03 02 01.
    const Bytes stamp{static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8),
                      static_cast<uint8_t>(time >> 16), static_cast<uint8_t>(time >> 24)};
    EXPECT_TRUE(client.FollowUp(id, stamp));
    // Data follows in pieces of up to 30000 bytes: a 9 MiB upload (9437184 bytes) goes as 315
    // follow-ups, the last one 17184 bytes.
    for (size_t at = 0; at < data.size(); at += 30000)
      EXPECT_TRUE(client.FollowUp(id, data.substr(at, 30000)));
    // The closing empty block is left to the caller, so a test can cancel, drop the connection or
    // take the name before the upload can finish.
    return reply;
  }
  TableReply Upload(const std::vector<std::string>& params, const std::string& data,
                    uint32_t time = kD1) {
    // Each upload takes the next request id and advances it; tests that call StartUpload pick
    // their own ids, such as 600.
    const uint16_t id = nextId++;
    TableReply started = StartUpload(id, params, data, time);
    // A refusal, or silence, comes back as it is, and no closing block is sent for a request the
    // server never accepted.
    if (!started.schema) return started;
    // The empty block tells the server the data is complete; only then do the rest of the table
    // and any late refusal arrive.
    EXPECT_TRUE(client.FollowUp(id, Bytes{}));
    auto rest = qn::client::ReadTable(client, id, 15000);
    EXPECT_TRUE(rest.has_value());
    return rest.value_or(TableReply{});
  }
};

// Each test runs once per storage mode, and SetUp builds the install, the seed and the server
// process anew for it.
class FileLibrary : public ::testing::TestWithParam<StorageMode> {
 protected:
  void SetUp() override {
    // Postgres runs need an outside test server; without one the test is skipped, not failed.
    if (GetParam() == StorageMode::Postgres && !qn::test::PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    port_ = qn::test::FindFreePort();
    std::string error;
    ASSERT_TRUE(install_.Create(GetParam(), port_, &error)) << error;
    // New accounts start with 1000 credits, the figure every charge below is counted from.
    install_.SeedAccountDefaults(1000, 0, -1);
    // The seed stays in seed_ so tests can add folders or change the upload options while the
    // server runs.
    seed_ = std::make_unique<FileLibrarySeed>(install_);
    Seed(*seed_);
    // Started with "-sa" on the chosen port after seeding, so the first request already sees the
    // seeded keys, folders and files.
    ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
        << server_.StderrText();
  }
  void TearDown() override {
    // A server still running must exit with status 0.
    if (server_.IsRunning()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    // On any failure the server's standard error is attached, because many failures show only as a
    // reply code.
    if (HasFailure()) {
      ADD_FAILURE() << "server's standard error:\n" << server_.StderrText();
    }
  }

  // AddKey takes an id, a name and a cost. File Receive's 3 is charged for downloads from folders
  // without a key, File Send's 1 is what GetSendCredit reports, Members Area's 7 is charged
  // instead for folder 4, and Staff Area hides folder 5 from Ann.
  static void Seed(FileLibrarySeed& s) {
    s.AddKey(10, "File Receive", 3, true);
    s.AddKey(11, "File Send", 1, true);
    s.AddKey(12, "Members Area", 7, true);
    s.AddKey(13, "Staff Area", 0, false);
    s.AddKey(0, "Key Zero", 0, false);
    // Only Zed holds key id 0, so ZeroKey and UnderZero appear in his folder tree but not in
    // Ann's.
    s.GiveKey("Zed", 0);
    // AddFolder takes an id, a name, a parent, a ReadKeyID and a system path; parent -1 marks the
    // top level, and folders 3 to 6 have parent 0 and are reached below each top-level folder.
    s.AddFolder({1, "Public", -1, 0, "C:\\lib\\public"});
    s.AddFolder({2, "Zeta", -1, 0, "C:\\lib\\zeta"});
    s.AddFolder({3, "Docs", 0, -1, "C:\\lib\\docs"});
    s.AddFolder({4, "Keyed", 0, 12, "C:\\lib\\keyed"});
    s.AddFolder({5, "Hidden", 0, 13, "C:\\lib\\hidden"});
    s.AddFolder({6, "ZeroKey", 0, 0, "C:\\lib\\zero"});
    // Deep and Leaf nest under Docs, Secret sits under the hidden folder 5, and UnderZero under
    // the key-0 folder 6.
    s.AddFolder({7, "Deep", 3, -1, "C:\\lib\\deep"});
    s.AddFolder({8, "Secret", 5, -1, "C:\\lib\\secret"});
    s.AddFolder({9, "UnderZero", 6, -1, "C:\\lib\\underzero"});
    s.AddFolder({10, "Leaf", 7, -1, "C:\\lib\\leaf"});
    const std::string docs = "C:\\lib\\docs";
    // The four Docs files differ in every sortable field: extensions txt/doc/bin/ace, sizes
    // 400/100/300/200, dates kD2/kD4/kD1/kD3 and senders Dora/Bert/Carl/Anna. Each sort order is
    // therefore a different permutation.
    s.AddFile({1, "alpha.txt", docs, std::string(400, 'a'), kD2, "Dora", "first file",
               "A 'quoted' long text", kD4},
              {3});
    s.AddFile({2, "beta.doc", docs, std::string(100, 'b'), kD4, "Bert", "", "", kD4}, {3});
    s.AddFile({3, "gamma.bin", docs, std::string(300, 'g'), kD1, "Carl", "", "", kD4}, {3});
    s.AddFile({4, "delta.ace", docs, std::string(200, 'd'), kD3, "Anna", "", "", kD4}, {3});
    std::string keyed;
    // 7 and 256 share no factor, so the first 256 bytes take every byte value once, zero included.
    for (int i = 0; i < 2000; ++i) keyed += static_cast<char>(i * 7 % 256);
    s.AddFile({5, "keyed.dat", "C:\\lib\\keyed", keyed, kD3, "Dora", "", "", kD4}, {4});
    // twin.txt is linked to the hidden folder 5 before Keyed; the first link decides whether it
    // can be reached.
    s.AddFile({6, "twin.txt", "C:\\lib\\keyed", "twin", kD3, "Dora", "", "", kD4}, {5, 4});
    s.AddFile({7, "zero.txt", "C:\\lib\\zero", "zero", kD3, "Dora", "", "", kD4}, {6});
    // gone.txt keeps its row and link, but its bytes are removed from disk, so its download is
    // refused without a charge.
    s.AddFile({8, "gone.txt", "C:\\lib\\deep", "gone", kD3, "Dora", "", "", kD4}, {7});
    fs::remove(FileLibrarySeed::OnDisk("C:\\lib\\deep\\gone.txt"));
    // The keywords on alpha.txt, one of them with an apostrophe, are expected back in the order
    // they were added.
    s.AddKeyword(1, "first");
    s.AddKeyword(1, "O'Quote");
    s.AddKeyword(1, "caf\xE9");
    // The first flag is AutoApprove; the path receives uploads aimed at a negative folder.
    s.SetUploadOptions(true, true, "C:\\lib\\incoming");
  }

  // Each member gets its own connection and a new account with password "pw"; EXPECT lets the test
  // continue with the other members if one fails.
  std::unique_ptr<Member> Create(const std::string& id, uint8_t flags = 0) {
    auto member = std::make_unique<Member>();
    EXPECT_TRUE(member->Open(port_, flags));
    EXPECT_TRUE(Ended(member->Call("Logon", "CreateAccount", {id, "pw"}))) << id;
    return member;
  }
  std::string QueryFile(const std::string& sql) { return install_.Query("QNFILE", sql); }
  long CountFile(const std::string& sql) { return install_.Count("QNFILE", sql); }
  // Names in a library directory, sorted.
  static std::vector<std::string> Names(const std::string& systemPath) {
    // The names are sorted so that comparisons do not depend on the order in which the directory
    // yields its entries.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FileLibrarySeed::OnDisk(systemPath)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The server may still be closing a request: waits for the names.
  static bool AwaitNames(const std::string& systemPath, const std::vector<std::string>& want) {
    // Polls up to 100 times at 50 ms, five seconds in all, because a cancelled or cut upload may
    // still be removing its file after its reply.
    for (int i = 0; i < 100 && Names(systemPath) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Names(systemPath) == want;
  }

  // Set once in SetUp and reused by restarts and by members opened inside the tests.
  uint16_t port_ = 0;
  MemberInstall install_;
  std::unique_ptr<FileLibrarySeed> seed_;
  qn::test::ServerProcess server_;
};

TEST_P(FileLibrary, FilesListInEveryOrderWhereTheFolderKeyAllows) {
  auto ann = Create("Ann");
  // The expected file ids in folder 3 for each order, worked from the seeded fields: sizes 100,
  // 200, 300 and 400 give ids 2, 4, 3, 1 by size ascending.
  const struct {
    const char* item;
    std::vector<int32_t> ids;
  } orders[] = {
      {"GetFiles4FolderByNameAsc", {1, 2, 4, 3}},   {"GetFiles4FolderByNameDesc", {3, 4, 2, 1}},
      {"GetFiles4FolderByExtAsc", {4, 3, 2, 1}},    {"GetFiles4FolderByExtDesc", {1, 2, 3, 4}},
      {"GetFiles4FolderBySizeAsc", {2, 4, 3, 1}},   {"GetFiles4FolderBySizeDesc", {1, 3, 4, 2}},
      {"GetFiles4FolderByDateAsc", {3, 1, 4, 2}},   {"GetFiles4FolderByDateDesc", {2, 4, 1, 3}},
      {"GetFiles4FolderBySenderAsc", {4, 2, 3, 1}}, {"GetFiles4FolderBySenderDesc", {1, 3, 2, 4}},
  };
  for (const auto& order : orders) {
    const TableReply list = ann->Lib(order.item, {"3"});
    ASSERT_TRUE(Ended(list)) << order.item << " code " << Code(list);
    EXPECT_EQ(Numbers(list, 0), order.ids) << order.item;
  }
  // The same list asked for in lower case: item names match whatever their case.
  const TableReply list = ann->Lib("getfiles4folderbynameasc", {"3"});
  ASSERT_TRUE(list.schema);
  // Lists announce -1 rows because their count is not given ahead; single-row replies below
  // announce 1.
  EXPECT_EQ(list.schema->rowCount, -1);
  const std::vector<std::pair<uint8_t, std::string>> columns = {
      {kColumnLong, "FileID"},   {kColumnString, "FileName"},   {kColumnDate, "LastModified"},
      {kColumnLong, "FileSize"}, {kColumnString, "UploadedBy"}, {kColumnString, "ShortDescription"}};
  ASSERT_EQ(list.schema->columns.size(), columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(list.schema->columns[i].type, columns[i].first);
    EXPECT_EQ(list.schema->columns[i].name, columns[i].second);
  }
  ASSERT_EQ(list.rows.size(), 4u);
  EXPECT_EQ(Text(list.rows[0][1]), "alpha.txt");
  EXPECT_EQ(Number(list.rows[0][2]), kD2);
  EXPECT_EQ(Number(list.rows[0][3]), 400);
  EXPECT_EQ(Text(list.rows[0][4]), "Dora");
  EXPECT_EQ(Text(list.rows[0][5]), "first file");

  // A held key (12), ReadKeyID 0 (no key needed for lists), a key not held,
  // a missing folder, and text that is no number (folder 0).
  EXPECT_EQ(Numbers(ann->Lib("GetFiles4FolderByNameAsc", {"4"}), 0), (std::vector<int32_t>{5, 6}));
  // Folder 6's ReadKeyID 0 does not keep its file out of Ann's lists, although the folder tree
  // hides the folder from her.
  EXPECT_EQ(Numbers(ann->Lib("GetFiles4FolderByNameAsc", {"6"}), 0), (std::vector<int32_t>{7}));
  // Folder 5 is behind key 13, folder 99 does not exist, and "abc" names folder 0, which has no
  // row; all three get the same code.
  for (const char* folder : {"5", "99", "abc"})
    EXPECT_EQ(Code(ann->Lib("GetFiles4FolderByNameAsc", {folder})), kNoFolderOrFile) << folder;
  // An existing folder without files gives an ended table with its schema and no rows, not a
  // refusal.
  const TableReply empty = ann->Lib("GetFiles4FolderByNameAsc", {"1"});
  EXPECT_TRUE(Ended(empty) && empty.schema && empty.rows.empty());
  // An extra parameter is answered with 0x1304, and an unknown item with 0x1303.
  EXPECT_EQ(Code(ann->Lib("GetFiles4FolderByNameAsc", {"3", "x"})), 0x1304);
  EXPECT_EQ(Code(ann->Lib("GetFiles4FolderByMood", {"3"})), 0x1303);

  // Key costs: 'File Send', a key by id, and 0 for a key that is not there.
  const std::vector<std::pair<TableReply, int32_t>> costs = {
      {ann->Lib("GetSendCredit", {""}), 1},
      {ann->Lib("GetKeyCost", {"12"}), 7},
      {ann->Lib("GetKeyCost", {"999"}), 0}};
  // GetKeyCost on key 999, which does not exist, still gives one normal row holding 0 rather than
  // a refusal.
  for (const auto& [reply, cost] : costs) {
    ASSERT_TRUE(Ended(reply) && reply.schema);
    EXPECT_EQ(reply.schema->rowCount, 1);
    ASSERT_EQ(reply.rows.size(), 1u);
    EXPECT_EQ(Number(reply.rows[0][0]), cost);
  }
  EXPECT_EQ(Code(ann->Lib("GetSendCredit", {"a", "b"})), 0x1304);
}

TEST_P(FileLibrary, DetailsDescriptionsAndKeywordsFollowTheFirstLink) {
  auto ann = Create("Ann");
  // Details for alpha.txt come as one row: name, date, size, sender, short description and upload
  // date, in that order.
  const TableReply details = ann->Lib("GetFileDetails", {"1"});
  ASSERT_TRUE(Ended(details));
  ASSERT_EQ(details.rows.size(), 1u);
  EXPECT_EQ(Text(details.rows[0][0]), "alpha.txt");
  EXPECT_EQ(Number(details.rows[0][1]), kD2);
  EXPECT_EQ(Number(details.rows[0][2]), 400);
  EXPECT_EQ(Text(details.rows[0][3]), "Dora");
  EXPECT_EQ(Text(details.rows[0][4]), "first file");
  EXPECT_EQ(Number(details.rows[0][5]), kD4);
  EXPECT_EQ(details.schema->columns[5].name, "DateUploaded");

  const TableReply description = ann->Lib("GetLongDescriptionForFile", {"1"});
  ASSERT_TRUE(Ended(description));
  EXPECT_EQ(description.schema->rowCount, 1);
  // The long description is in a column named m_Description, and its quotes come back as they were
  // stored.
  EXPECT_EQ(description.schema->columns[0].name, "m_Description");
  ASSERT_EQ(description.rows.size(), 1u);
  EXPECT_EQ(Text(description.rows[0][0]), "A 'quoted' long text");

  const TableReply keywords = ann->Lib("GetKeywordsForFile", {"1"});
  ASSERT_TRUE(Ended(keywords));
  std::vector<std::string> words;
  // Column 1 holds the word, and the words come back in the order they were added.
  for (const auto& row : keywords.rows) words.push_back(Text(row[1]));
  EXPECT_EQ(words, (std::vector<std::string>{"first", "O'Quote", "caf\xE9"}));

  const TableReply count = ann->Lib("GetDownloadCountForFile", {"1"});
  ASSERT_TRUE(Ended(count));
  EXPECT_EQ(count.schema->columns[0].name, "CountofFileID");
  EXPECT_EQ(count.schema->rowCount, 1);
  // There have been no downloads yet, so the count row holds 0 rather than being absent.
  EXPECT_EQ(Numbers(count, 0), (std::vector<int32_t>{0}));

  // twin.txt is linked first to a folder Ann cannot open, then to one she
  // can; a file without links, and no number at all, are missing.
  for (const char* item : {"GetFileDetails", "GetLongDescriptionForFile", "GetKeywordsForFile",
                           "GetDownloadCountForFile"}) {
    // File 6 is refused even though its second link, folder 4, is open to Ann.
    EXPECT_EQ(Code(ann->Lib(item, {"6"})), kNoFolderOrFile) << item;
    EXPECT_EQ(Code(ann->Lib(item, {"99"})), kNoFolderOrFile) << item;
    EXPECT_EQ(Code(ann->Lib(item, {"x"})), kNoFolderOrFile) << item;
    EXPECT_EQ(Code(ann->Lib(item, {"1", "1"})), 0x1304) << item;
  }
  // File 7 lies in folder 6, whose ReadKeyID 0 does not restrict details.
  EXPECT_TRUE(Ended(ann->Lib("GetFileDetails", {"7"})));  // ReadKeyID 0
}

TEST_P(FileLibrary, FolderTreeIsBreadthFirstWithHiddenBranchesLeftOut) {
  auto ann = Create("Ann");
  auto zed = Create("Zed");  // holds key id 0
  // Column 2 holds the folder id, column 0 the parent and column 3 the key.
  auto ids = [](const TableReply& reply) { return Numbers(reply, 2); };
  const TableReply whole = ann->Lib("GetFolderTree");
  ASSERT_TRUE(Ended(whole));
  // Two top-level folders both stand for the folders below them: those are
  // listed once.
  EXPECT_EQ(ids(whole), (std::vector<int32_t>{1, 2, 3, 4, 7, 10}));
  // Traced breadth-first for Ann: the top folders 1 and 2, then the parent-0 folders 3 and 4 once,
  // then 7 below Docs and 10 below Deep. Folders 5 and 8 (key 13) and 6 and 9 (key 0) are left
  // out.
  EXPECT_EQ(Numbers(whole, 0), (std::vector<int32_t>{-1, -1, 0, 0, 3, 7}));
  EXPECT_EQ(Numbers(whole, 3), (std::vector<int32_t>{0, 0, -1, 12, -1, -1}));
  EXPECT_EQ(Text(whole.rows[4][1]), "Deep");
  EXPECT_EQ(whole.schema->columns[3].name, "FolderKeyID");
  // An empty path reads the whole tree, the same as no parameter; Zed's key 0 adds folders 6 and 9
  // within their levels.
  EXPECT_EQ(ids(zed->Lib("GetFolderTree", {""})),
            (std::vector<int32_t>{1, 2, 3, 4, 6, 7, 9, 10}));

  // Paths are matched one backslash-separated name at a time, in any case, and give the named
  // folder with everything below it.
  EXPECT_EQ(ids(ann->Lib("GetFolderTree", {"Public\\Docs"})), (std::vector<int32_t>{3, 7, 10}));
  EXPECT_EQ(ids(ann->Lib("GetFolderTree", {"zeta\\DOCS\\deep"})), (std::vector<int32_t>{7, 10}));
  // An unknown name, a trailing backslash and a branch behind a key all give an empty ended table
  // rather than a code.
  for (const char* path : {"Public\\Nothing", "Public\\Hidden\\Secret", "Nowhere", "Public\\"}) {
    const TableReply none = ann->Lib("GetFolderTree", {path});
    EXPECT_TRUE(Ended(none) && none.schema && none.rows.empty()) << path;
  }
  // With key 0, Zed can start a path at ZeroKey and gets it together with UnderZero.
  EXPECT_EQ(ids(zed->Lib("GetFolderTree", {"Public\\ZeroKey"})), (std::vector<int32_t>{6, 9}));

  // Walks cancelled at once, or cut off with their connection, cost their
  // member nothing further.
  for (uint16_t id = 700; id < 710; ++id) {
    // Ten walks, request ids 700 to 709, each cancelled right after it is sent.
    ASSERT_TRUE(ann->client.Request(id, "FileLib", "GetFolderTree"));
    ASSERT_TRUE(ann->client.Cancel(id));
  }
  ASSERT_TRUE(zed->client.Request(710, "FileLib", "GetFiles4FolderByNameAsc", "3"));
  // Destroying Zed's member drops his connection while request 710 may still be running.
  zed.reset();
  // Afterwards Ann's tree is unchanged, and the server still answers on her connection.
  EXPECT_EQ(ids(ann->Lib("GetFolderTree")), (std::vector<int32_t>{1, 2, 3, 4, 7, 10}));
}

TEST_P(FileLibrary, FolderTreeIsTheSameReadWholeOrLevelByLevel) {
  auto ann = Create("Ann");
  auto zed = Create("Zed");  // holds key id 0
  // Equal names but for case at the top; a level whose ids are not in the
  // order of insertion; folder 0 below Docs stands for the top level's
  // children, Docs among them; folder -1 stands for the top level.
  seed_->AddFolder({11, "public", -1, 0, "C:\\lib\\public2"});
  // Folders added while the server runs. Folder 13 goes in before folder 12, so a level does not
  // hold its ids in insertion order.
  seed_->AddFolder({13, "Later", 3, -1, "C:\\lib\\later"});
  seed_->AddFolder({12, "Earlier", 3, -1, "C:\\lib\\earlier"});
  seed_->AddFolder({0, "Zero", 3, -1, "C:\\lib\\zero0"});
  seed_->AddFolder({-1, "Minus", 10, -1, "C:\\lib\\minus"});
  // The paths use doubled, leading and trailing backslashes and changes of case; one runs into a
  // hidden branch, and one loops back to the top level through folder -1.
  const std::vector<std::string> paths = {
      "",          "PUBLIC\\docs\\DEEP", "Public\\\\Docs", "\\Public",         "Public\\",
      "Nowhere",   "public",             "Zeta\\Docs\\Zero\\Docs", "Public\\Hidden\\Secret",
      "Public\\ZeroKey", "Public\\Docs\\Deep\\Leaf\\Minus\\Zeta"};
  // Collects the string Wire makes of every reply, for both members and all paths, so the second
  // pass is compared on whole replies, not on ids alone.
  auto answers = [&] {
    std::vector<std::string> wire;
    for (Member* member : {ann.get(), zed.get()})
      for (const std::string& path : paths) wire.push_back(Wire(member->Lib("GetFolderTree", {path})));
    return wire;
  };
  const std::vector<std::string> whole = answers();
  auto ids = [](const TableReply& reply) { return Numbers(reply, 2); };
  // Traced: the top level as 1, 11, 2; the parent-0 folders 3 and 4; below Docs 0, 7, 12, 13, with
  // 12 ahead of 13 although added later; 10 below Deep; -1 below Leaf; and below -1 the top level
  // again as 1, 2, 11.
  EXPECT_EQ(ids(ann->Lib("GetFolderTree")),
            (std::vector<int32_t>{1, 11, 2, 3, 4, 0, 7, 12, 13, 10, -1, 1, 2, 11}));
  // "public" selects folder 1 alone, not folder 11, followed by the same subtree as before.
  EXPECT_EQ(ids(ann->Lib("GetFolderTree", {"public"})),
            (std::vector<int32_t>{1, 3, 4, 0, 7, 12, 13, 10, -1, 1, 2, 11}));
  // Leaving Minus by the name Zeta leads to folder 2, and only folder 2 comes back.
  EXPECT_EQ(ids(ann->Lib("GetFolderTree", {"Public\\Docs\\Deep\\Leaf\\Minus\\Zeta"})),
            (std::vector<int32_t>{2}));

  // Rows no walk reaches push the table over what a walk holds in memory:
  // each level is then read by its own statement, with the same answers.
  install_.Exec("QNFILE",
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i <= " +
                    std::to_string(kFolderRowsInMemory) +
                    ") INSERT INTO Directories (DirectoryID, DirectoryName, ParentDirectory, "
                    "ReadKeyID, UploadPath) SELECT 1000 + i, 'filler', -7, -1, '' FROM n");
  // The recursive CTE yields i from 1 through kFolderRowsInMemory + 1: with a limit of 3, i would
  // run 1, 2, 3, 4. Parent -7 keeps these rows out of every walk, and the check confirms the table
  // now holds more rows than the limit.
  ASSERT_GT(CountFile("SELECT DirectoryID FROM Directories"),
            static_cast<long>(kFolderRowsInMemory));
  const std::vector<std::string> byLevel = answers();
  // answers lists Ann's paths and then Zed's, so i modulo the number of paths names the path of
  // any mismatch.
  for (size_t i = 0; i < whole.size(); ++i)
    EXPECT_EQ(byLevel[i], whole[i]) << paths[i % paths.size()];
}

TEST_P(FileLibrary, DownloadsAreChargedAndCountedOnceTheirLastRowIsQueued) {
  auto ann = Create("Ann");
  std::time_t modified = 0;
  // Docs needs no key: "File Receive" costs 3. Keyed costs its key's 7;
  // ReadKeyID 0 needs no key.
  EXPECT_EQ(ann->Download(3, &modified), std::string(300, 'g'));
  // Charges traced from 1000: gamma.bin in Docs costs File Receive's 3 (997), keyed.dat in folder
  // 4 costs key 12's 7 instead (990), and zero.txt in folder 6 costs 3 again (987).
  EXPECT_EQ(modified, kD1);
  EXPECT_EQ(ann->Credits(), 997);
  std::string keyed;
  for (int i = 0; i < 2000; ++i) keyed += static_cast<char>(i * 7 % 256);
  EXPECT_EQ(ann->Download(5), keyed);  // 1 + 3 rows
  EXPECT_EQ(ann->Credits(), 990);
  EXPECT_EQ(ann->Download(7), "zero");
  EXPECT_EQ(ann->Credits(), 987);
  // Each download leaves a Downloads row naming the member, with a date, and the count item counts
  // these rows.
  EXPECT_EQ(QueryFile("SELECT DownloadedBy FROM Downloads WHERE FileID=3"), "Ann");
  EXPECT_EQ(CountFile("SELECT * FROM Downloads WHERE FileID=3 AND DateDownloaded IS NOT NULL"), 1);
  EXPECT_EQ(Numbers(ann->Lib("GetDownloadCountForFile", {"5"}), 0), (std::vector<int32_t>{1}));

  // None of these refusals changes the balance of 987: bytes missing from disk, file 6 behind key
  // 13, a missing id, and a call with one parameter.
  EXPECT_EQ(ann->Download(8), "code " + std::to_string(0x1306));  // gone from disk
  EXPECT_EQ(ann->Download(6), "code " + std::to_string(kNoFolderOrFile));
  EXPECT_EQ(ann->Download(99), "code " + std::to_string(kNoFolderOrFile));
  EXPECT_EQ(Code(ann->Lib("ReceiveFile", {"5"})), 0x1304);
  EXPECT_EQ(ann->Credits(), 987);

  // A client that pulls each block and then neither pulls the end nor
  // stays has had the file; one that cancels before the last row has not.
  auto zed = Create("Zed", qn::kHelloFlagAckBlocks);
  // Zed's hello sets kHelloFlagAckBlocks; below, each data block is read after an empty follow-up
  // from the client.
  ProtocolClient& client = zed->client;
  // Each start reads the schema and the time row, which leaves keyed.dat's three data rows to be
  // pulled.
  auto startKeyed = [&](uint16_t id) {
    ASSERT_TRUE(client.Request(id, "FileLib", "ReceiveFile", Params({"", "5"})));
    ASSERT_TRUE(client.ReadReply());  // schema
    ASSERT_TRUE(client.ReadReply());  // time row
  };
  startKeyed(500);
  // All three data rows are pulled without reading the end, and the charge of 7 already stands:
  // 1000 becomes 993.
  for (int piece = 0; piece < 3; ++piece) {
    ASSERT_TRUE(client.FollowUp(500, Bytes{}));
    ASSERT_TRUE(client.ReadReply());
  }
  EXPECT_EQ(zed->Credits(), 993);
  // Cancelling after the last row does not undo the charge.
  ASSERT_TRUE(client.Cancel(500));
  // Only one of the three rows is pulled before the cancel: no charge and no Downloads row.
  startKeyed(501);
  ASSERT_TRUE(client.FollowUp(501, Bytes{}));
  ASSERT_TRUE(client.ReadReply());
  ASSERT_TRUE(client.Cancel(501));
  EXPECT_EQ(zed->Credits(), 993);
  // File 5 has two rows, Ann's and Zed's first download; only one of them is Zed's.
  EXPECT_EQ(CountFile("SELECT * FROM Downloads WHERE FileID=5"), 2);
  EXPECT_EQ(CountFile("SELECT * FROM Downloads WHERE DownloadedBy='Zed'"), 1);
}

TEST_P(FileLibrary, UploadStoresItsFileRowKeywordsAndLink) {
  auto ann = Create("Ann");
  // The name holds an apostrophe and double quotes, so it must survive every statement that stores
  // or looks it up.
  const std::string name = "O'Neil \"draft\" caf\xE9.txt";
  std::string data;
  // 1000 bytes repeating every 251 bytes, so they come back as two download rows of 768 and 232.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i % 251);
  // The parameters are the name, the folder, the short and long descriptions, and then each
  // further parameter as a keyword, three here.
  const TableReply done =
      ann->Upload({name, "3", "it's short", "long ''text''", "k'1", "caf\xE9", "last"}, data, kD2);
  ASSERT_TRUE(Ended(done)) << "code " << Code(done);
  // Still 1000 after the upload; no credit is taken.
  EXPECT_EQ(ann->Credits(), 1000);  // uploads are not charged

  const std::string where = " FROM Files WHERE FileName=" + FileLibrarySeed::Quote(name);
  const std::string id = QueryFile("SELECT FileID" + where);
  ASSERT_FALSE(id.empty());
  // The extension is the text after the dot, the location is folder 3's system path, and
  // SuggFolder is the folder asked for.
  EXPECT_EQ(QueryFile("SELECT FileExtension" + where), "txt");
  EXPECT_EQ(QueryFile("SELECT FileSize" + where), "1000");
  EXPECT_EQ(QueryFile("SELECT UploadedBy" + where), "Ann");
  EXPECT_EQ(QueryFile("SELECT FileLocation" + where), "C:\\lib\\docs");
  EXPECT_EQ(QueryFile("SELECT SuggFolder" + where), "3");
  // Doubled quotes in the long description are stored as sent, not collapsed.
  EXPECT_EQ(QueryFile("SELECT LongDescription" + where), "long ''text''");
  // With AutoApprove on, the row gets both an upload date and an approval date.
  EXPECT_EQ(CountFile("SELECT *" + where + " AND DateUploaded IS NOT NULL AND DateApproved IS NOT NULL"), 1);
  EXPECT_EQ(CountFile("SELECT * FROM Files2Directories WHERE DirectoryID=3 AND FileID=" + id), 1);
  const fs::path disk = FileLibrarySeed::OnDisk("C:\\lib\\docs\\" + name);
  struct stat st;
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  // The stamp sent before the data, kD2, becomes the file's modification time on disk.
  EXPECT_EQ(st.st_mtime, kD2);

  // Through the service: its details, keywords in order, and the bytes.
  const TableReply details = ann->Lib("GetFileDetails", {id});
  ASSERT_EQ(details.rows.size(), 1u);
  EXPECT_EQ(Text(details.rows[0][0]), name);
  EXPECT_EQ(Number(details.rows[0][1]), kD2);
  EXPECT_EQ(Text(details.rows[0][4]), "it's short");
  std::vector<std::string> words;
  for (const auto& row : ann->Lib("GetKeywordsForFile", {id}).rows) words.push_back(Text(row[1]));
  EXPECT_EQ(words, (std::vector<std::string>{"k'1", "caf\xE9", "last"}));
  EXPECT_EQ(ann->Download(std::stoi(id)), data);

  // No dot: the whole name is the extension. A negative folder takes the
  // upload options' path and gets no link; without AutoApprove no approval.
  seed_->SetUploadOptions(false, true, "C:\\lib\\incoming");
  // With AutoApprove now off and only four parameters, the upload gets no keywords and no approval
  // date.
  ASSERT_TRUE(Ended(ann->Upload({"README", "-1", "", ""}, "read me")));
  const std::string readme = QueryFile("SELECT FileID FROM Files WHERE FileName='README'");
  EXPECT_EQ(QueryFile("SELECT FileExtension FROM Files WHERE FileID=" + readme), "README");
  EXPECT_EQ(QueryFile("SELECT FileLocation FROM Files WHERE FileID=" + readme), "C:\\lib\\incoming");
  EXPECT_EQ(CountFile("SELECT * FROM Files WHERE FileID=" + readme + " AND DateApproved IS NULL"), 1);
  EXPECT_EQ(CountFile("SELECT * FROM Files2Directories WHERE FileID=" + readme), 0);
  EXPECT_EQ(CountFile("SELECT * FROM Keywords WHERE FileID=" + readme), 0);
  // README is the only name in the incoming path afterwards.
  EXPECT_EQ(Names("C:\\lib\\incoming"), (std::vector<std::string>{"README"}));
}

TEST_P(FileLibrary, UploadsThatCannotCompleteLeaveNeitherFileNorRows) {
  auto ann = Create("Ann");
  const std::vector<std::string> docs = {"alpha.txt", "beta.doc", "delta.ace", "gamma.bin"};
  // The number of Files rows before any attempt; every later check compares against it.
  const long files = CountFile("SELECT * FROM Files");
  // Each check waits for Docs to hold only its four seeded files, then looks for Keywords or link
  // rows with a FileID above 8, the highest seeded id.
  auto nothingLeft = [&](const char* what) {
    EXPECT_TRUE(AwaitNames("C:\\lib\\docs", docs)) << what;
    EXPECT_EQ(CountFile("SELECT * FROM Files"), files) << what;
    EXPECT_EQ(CountFile("SELECT * FROM Keywords WHERE FileID > 8"), 0) << what;
    EXPECT_EQ(CountFile("SELECT * FROM Files2Directories WHERE FileID > 8"), 0) << what;
  };

  // Refused before anything is written: names that are not bare names, a
  // name taken in any case, a missing folder.
  const std::vector<std::string> refusedNames = {
      "", ".", "..", "..\\up.txt", "a/b", "c:x", "tab\tname", "ALPHA.TXT", std::string(256, 'n')};
  // An empty name, dot names, a parent reference, path separators, a drive prefix, a tab, a case
  // variant of alpha.txt and a 256-character name. Each is refused at the first reply, so Upload
  // sends no closing block.
  for (const std::string& name : refusedNames)
    EXPECT_EQ(Code(ann->Upload({name, "3", "", ""}, "x")), 0x1306) << name;
  EXPECT_EQ(Code(ann->Upload({"new.txt", "99", "", ""}, "x")), kNoFolderOrFile);
  // Three parameters where an upload needs at least four.
  EXPECT_EQ(Code(ann->Lib("SendFile", {"new.txt", "3", ""})), 0x1304);
  nothingLeft("refusals");

  // Cancelled, or cut off with the connection.
  ASSERT_TRUE(ann->StartUpload(600, {"cancel.txt", "3", "", ""}, "part", kD1).schema);
  // Cancelled after its data but before its closing block.
  ASSERT_TRUE(ann->client.Cancel(600));
  {
    // Leaving the block destroys Gone's member, which drops the connection in the middle of the
    // upload.
    auto gone = Create("Gone");
    ASSERT_TRUE(gone->StartUpload(601, {"cut.txt", "3", "", ""}, "part", kD1).schema);
  }
  nothingLeft("cancelled");

  // The name taken while the data came: the other file stays.
  ASSERT_TRUE(ann->StartUpload(602, {"late.txt", "3", "", ""}, "mine", kD1).schema);
  // While upload 602 waits for its closing block, another file takes its name in a different case.
  // The upload is then refused at its end, and the test removes the other file itself.
  std::ofstream(FileLibrarySeed::OnDisk("C:\\lib\\docs\\LATE.TXT")) << "theirs";
  ASSERT_TRUE(ann->client.FollowUp(602, Bytes{}));
  auto late = qn::client::ReadTable(ann->client, 602, 15000);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result, 0x1306);
  fs::remove(FileLibrarySeed::OnDisk("C:\\lib\\docs\\LATE.TXT"));
  nothingLeft("name taken");

  // A Keywords row that cannot be written takes the Files row and the
  // keywords written before it along.
  if (GetParam() == StorageMode::Access) {
    // Access mode uses SQLite trigger syntax, while Postgres needs a function and a trigger. Both
    // refuse only the keyword 'boom' and stay in place for the rest of the test.
    install_.Exec("QNFILE",
                  "CREATE TRIGGER no_boom BEFORE INSERT ON Keywords WHEN NEW.Keyword = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    install_.Exec("QNFILE",
                  "CREATE FUNCTION no_boom() RETURNS trigger AS $$ BEGIN IF NEW.Keyword = 'boom' "
                  "THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    install_.Exec("QNFILE",
                  "CREATE TRIGGER no_boom BEFORE INSERT ON Keywords FOR EACH ROW EXECUTE "
                  "FUNCTION no_boom()");
  }
  // "fine" is written before "boom" fails; nothingLeft then finds no keyword row, no Files row and
  // no link.
  EXPECT_EQ(Code(ann->Upload({"boom.txt", "3", "", "", "fine", "boom"}, "data")), 0x1306);
  nothingLeft("keyword refused");

  // A block that cannot be written (a file size limit stands in for a full
  // disk) fails the upload.
  struct rlimit limit = {8 << 20, RLIM_INFINITY};
  // A soft limit of 8 MiB with no hard limit, set on the running server through prlimit; the 9 MiB
  // upload crosses it.
  ASSERT_EQ(::prlimit(server_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  EXPECT_EQ(Code(ann->Upload({"big.bin", "3", "", ""}, std::string(9 << 20, 'b'))), 0x1306);
  // Only the soft limit goes back to unlimited, so later uploads are not bounded.
  limit.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(::prlimit(server_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  nothingLeft("block not written");

  // Without an UploadOptions row the upload cannot be completed.
  install_.Exec("QNFILE", "DELETE FROM UploadOptions");
  // Uploads to a real folder and to a negative one both fail once the options row is gone.
  EXPECT_EQ(Code(ann->Upload({"plain.txt", "3", "", ""}, "data")), 0x1306);
  EXPECT_EQ(Code(ann->Upload({"plain.txt", "-1", "", ""}, "data")), 0x1306);
  nothingLeft("no upload options");

  // A member without the "File Send" key.
  install_.ExecAccount("INSERT INTO Accounts (UserID, Password, Credits) VALUES ('Nokey', 'pw', 10)");
  // Nokey's account row is written directly, with 10 credits, and logged on with Logon rather than
  // made by CreateAccount.
  Member nokey;
  ASSERT_TRUE(nokey.Open(port_, 0));
  ASSERT_TRUE(Ended(nokey.Call("Logon", "Logon", {"Nokey", "pw"})));
  EXPECT_EQ(Code(nokey.Lib("SendFile", {"k.txt", "3", "", ""})), kNoFolderOrFile);
  // Downloads are refused to Nokey too, even of alpha.txt.
  EXPECT_EQ(Code(nokey.Lib("ReceiveFile", {"", "1"})), kNoFolderOrFile);
  // With one parameter the code is still kNoFolderOrFile rather than 0x1304.
  EXPECT_EQ(Code(nokey.Lib("SendFile", {"k.txt"})), kNoFolderOrFile);  // the key comes first

  // After all of it the server serves as before.
  EXPECT_EQ(ann->Download(3), std::string(300, 'g'));
}

TEST_P(FileLibrary, AnUploadKilledBetweenItsNameAndItsRowsLeavesItsNameFree) {
  auto ann = Create("Ann");
  // A connection of the test's own holds the library's tables: the finished
  // upload takes its name, then waits to write its rows.
  std::unique_ptr<CDatabase> holder = install_.Open("QNFILE");
  // Access mode takes an exclusive SQLite transaction, and Postgres locks Files in EXCLUSIVE MODE.
  // Either way, the upload's rows cannot be written until the ROLLBACK below.
  if (GetParam() == StorageMode::Access) {
    holder->Connection().Execute("BEGIN EXCLUSIVE");
  } else {
    holder->Connection().Execute("BEGIN");
    holder->Connection().Execute("LOCK TABLE Files IN EXCLUSIVE MODE");
  }
  // The keyword "kept" marks this first upload, so any rows it leaves can be found later.
  ASSERT_TRUE(ann->StartUpload(800, {"held.txt", "3", "", "", "kept"}, "first data", kD1).schema);
  ASSERT_TRUE(ann->client.FollowUp(800, Bytes{}));
  const fs::path held = FileLibrarySeed::OnDisk("C:\\lib\\docs\\held.txt");
  // Waits up to 1000 times 10 ms, ten seconds, for the name to appear on disk.
  for (int i = 0; i < 1000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held)) << "the upload never took its name";
  // SIGKILL leaves the server no chance to clean up; Stop reports it as 128 + SIGKILL, which is
  // 137.
  EXPECT_EQ(server_.Stop(SIGKILL), 128 + SIGKILL);
  ann.reset();
  // The lock is released only after the server is dead, so the killed upload wrote no rows.
  holder->Connection().Execute("ROLLBACK");
  holder.reset();
  // The file exists on disk with no Files row, the state the restart must resolve.
  ASSERT_TRUE(fs::exists(held)) << "the kill came after the upload had failed";
  EXPECT_EQ(CountFile("SELECT * FROM Files WHERE FileName='held.txt'"), 0);

  // The same install is restarted, and the second upload under the same name must succeed.
  ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
      << server_.StderrText();
  Member again;
  ASSERT_TRUE(again.Open(port_, 0));
  ASSERT_TRUE(Ended(again.Call("Logon", "Logon", {"Ann", "pw"})));
  const TableReply done = again.Upload({"held.txt", "3", "", ""}, "second data");
  ASSERT_TRUE(Ended(done)) << "code " << Code(done);
  const std::string id = QueryFile("SELECT FileID FROM Files WHERE FileName='held.txt'");
  EXPECT_EQ(CountFile("SELECT * FROM Files WHERE FileName='held.txt'"), 1);
  // No keyword row from the killed upload is left.
  EXPECT_EQ(CountFile("SELECT * FROM Keywords WHERE Keyword='kept'"), 0);
  const TableReply list = again.Lib("GetFiles4FolderByNameAsc", {"3"});
  std::vector<std::string> names;
  for (const auto& row : list.rows) names.push_back(Text(row[1]));
  // held.txt appears once, after the four seeded names.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.txt", "beta.doc", "delta.ace", "gamma.bin", "held.txt"}));
  EXPECT_EQ(again.Download(std::stoi(id)), "second data");

  // Killed after the rows were committed and before the journal heard of it,
  // the upload stays; a named file without rows goes.
  EXPECT_EQ(server_.Stop(SIGKILL), 128 + SIGKILL);
  // With the server killed again, a file without rows is made, and journal lines naming both files
  // are appended in the "=FileLib", tab, path form.
  const fs::path stray = FileLibrarySeed::OnDisk("C:\\lib\\docs\\stray.txt");
  std::ofstream(stray) << "no rows";
  std::ofstream(MemberInstall::Root() / "var/lib/quillnet/uploads.journal", std::ios::app)
      << "=FileLib\t" << held.string() << "\n=FileLib\t" << stray.string() << "\n";
  ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
      << server_.StderrText();
  Member after;
  ASSERT_TRUE(after.Open(port_, 0));
  // Logon succeeds only after startup, so the checks after it see the result of the journal.
  ASSERT_TRUE(Ended(after.Call("Logon", "Logon", {"Ann", "pw"})));  // the start has ended
  // stray.txt, which has no rows, is removed; held.txt, which has rows, still downloads.
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(after.Download(std::stoi(id)), "second data");
}

// Names the two instances Access and Postgres after their storage mode.
INSTANTIATE_TEST_SUITE_P(BothStorageModes, FileLibrary,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres),
                         [](const auto& info) {
                           return std::string(info.param == StorageMode::Access ? "Access"
                                                                                : "Postgres");
                         });

}  // namespace
