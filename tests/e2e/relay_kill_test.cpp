// Letters for the relay when the real server is killed, in both storage
// modes: a relay that greets and never answers holds them, `kill -9` ends
// the server, and the next start hands each of them to a relay that answers
// exactly once (or returns it to its sender at a stop). With the bound
// reached, the refused letters stay refused and the kept ones fill the bound
// again after the start. A start that fails, or is stopped before it ends,
// leaves the kept letters as it found them; a stop returns only the letters
// on open relay connections and keeps the others for the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/registry.h"
#include "platform/automation/class_registry.h"
#include "platform/registry_store.h"
#include "support/mail_seed.h"
#include "support/member_client.h"
#include "support/member_install.h"
#include "support/protocol_client.h"
#include "support/relay_spool_files.h"
#include "support/server_process.h"
#include "support/smtp_peers.h"

namespace {

namespace fs = std::filesystem;
using qn::client::TableReply;
using qn::test::Ended;
using qn::test::MailSeed;
using qn::test::Member;
using qn::test::MemberInstall;
using qn::test::ReadSpoolFiles;
using qn::test::ScriptedRelay;
using qn::test::StorageMode;
using qn::test::WaitUntil;

constexpr int kKilled = 128 + SIGKILL;
const std::string kReturned =
    "Subject='Mail returned to sender' AND SenderID='Quillnet SMTP Gateway' AND RecipID='Ann'";

std::string ModeName(const ::testing::TestParamInfo<StorageMode>& info) {
  return qn::test::StorageModeName(info.param);
}

class LettersForTheRelay : public ::testing::TestWithParam<StorageMode> {
 protected:
  void SetUp() override {
    if (GetParam() == StorageMode::Postgres && !qn::test::PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    port_ = qn::test::FindFreePort();
    smtpPort_ = qn::test::FindFreePort();
    relayPort_ = qn::test::FindFreePort();
    std::string error;
    ASSERT_TRUE(install_.Create(GetParam(), port_, &error)) << error;
    install_.SeedAccountDefaults(0, 0, -1);
    seed_.AddComposeKey(0);
    seed_.AddAccount("Ann", 1000, "", "ann");
    CQuillnetRegistry registry;
    registry.WriteString("SMTP", "MailRelayAddress", "127.0.0.1");
    registry.WriteString("SMTP", "PrimaryDomainName", "q.example");
    registry.WriteDWORD("SMTP", "Port", smtpPort_);
    registry.WriteDWORD("SMTP", "MailRelayPort", relayPort_);
  }
  void TearDown() override {
    if (server_.IsRunning()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    CQuillnetRegistry().WriteString("SMTP", "MailRelayAddress", "");
    if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << server_.StderrText();
  }

  void Start() {
    ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
        << server_.StderrText();
    ann_ = std::make_unique<Member>();
    ASSERT_TRUE(ann_->Open(port_));
    ASSERT_TRUE(Ended(ann_->Call("Logon", "Logon", {"Ann", "pw"})));
  }
  void Kill() {
    ann_.reset();
    ASSERT_EQ(server_.Stop(SIGKILL), kKilled);
  }
  void SwapRelay(ScriptedRelay::Mode mode) {
    relay_.Stop();
    ASSERT_TRUE(relay_.Start(relayPort_, mode));
  }
  // True when the letter ended as taken for the relay: no row, as the
  // member sees it.
  bool Post(const std::string& subject, const std::string& to, const std::string& note = "Hello") {
    const TableReply reply = ann_->Call("Email", "MailLtr", {subject, note, "-", to});
    EXPECT_TRUE(Ended(reply)) << subject;
    if (reply.rows.empty()) return true;
    EXPECT_EQ(std::get<int32_t>(reply.rows.at(0)[0]), -1) << subject;
    return false;
  }
  // How many relayed messages carry each subject.
  static std::map<std::string, int> Subjects(const std::vector<std::string>& transcripts) {
    std::map<std::string, int> seen;
    for (const std::string& t : transcripts) {
      const size_t at = t.find("\r\nSubject: ");
      if (at == std::string::npos) continue;
      const size_t end = t.find("\r\n", at + 2);
      ++seen[t.substr(at + 11, end - at - 11)];
    }
    return seen;
  }
  // Every subject in `taken` and `more` relayed exactly once and nothing
  // else, once the relay has heard as many messages.
  void ExpectRelayedOnce(const std::vector<std::string>& taken, const std::vector<std::string>& more = {}) {
    std::vector<std::string> expected = taken;
    expected.insert(expected.end(), more.begin(), more.end());
    const std::vector<std::string> heard = relay_.WaitTranscripts(expected.size(), 180000);
    std::map<std::string, int> seen = Subjects(heard);
    std::vector<std::string> missing, twice;
    for (const std::string& subject : expected) {
      const auto it = seen.find(subject);
      if (it == seen.end()) {
        missing.push_back(subject);
        continue;
      }
      if (it->second > 1) twice.push_back(subject);
      seen.erase(it);
    }
    EXPECT_EQ(heard.size(), expected.size());
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size() << " never relayed, first "
                                 << missing.front();
    EXPECT_TRUE(twice.empty()) << twice.size() << " relayed twice, first " << twice.front();
    EXPECT_TRUE(seen.empty()) << seen.size() << " not expected, first " << seen.begin()->first;
  }
  fs::path SpoolDir() const { return MemberInstall::Root() / "var/lib/quillnet/QNSPOOL"; }
  // `count` letters "Letter 000" ... to addresses of their own, each taken
  // for the relay; their subjects.
  std::vector<std::string> PostLetters(int count) {
    std::vector<std::string> subjects;
    for (int i = 0; i < count; ++i) {
      char subject[16];
      std::snprintf(subject, sizeof subject, "Letter %03d", i);
      subjects.push_back(subject);
      EXPECT_TRUE(Post(subject, "friend" + std::to_string(i) + "@far.example"));
    }
    return subjects;
  }
  // The letters kept, with the relay hanging, by a server that was then
  // killed; their subjects.
  std::vector<std::string> KeepLettersAndKill(int count) {
    EXPECT_TRUE(relay_.Start(relayPort_, ScriptedRelay::Mode::kHang));
    Start();
    std::vector<std::string> taken = PostLetters(count);
    EXPECT_TRUE(WaitUntil([&] { return relay_.Accepted() >= 1; }, 60000));
    Kill();
    return taken;
  }
  long ReturnedLetters(const std::string& subject) {
    return seed_.Messages(kReturned + " AND Note LIKE '%Subject: " + subject + "%'");
  }

  uint16_t port_ = 0, smtpPort_ = 0, relayPort_ = 0;
  MemberInstall install_;
  MailSeed seed_{install_};
  qn::test::ServerProcess server_;
  ScriptedRelay relay_;
  std::unique_ptr<Member> ann_;
};

TEST_P(LettersForTheRelay, FiftyLettersForAHungRelayAreRelayedOnceAfterAKill) {
  ASSERT_TRUE(relay_.Start(relayPort_, ScriptedRelay::Mode::kHang));
  Start();
  std::vector<std::string> taken;
  for (int i = 0; i < 50; ++i) {
    taken.push_back("Letter " + std::to_string(i));
    ASSERT_TRUE(Post(taken.back(), "friend" + std::to_string(i) + "@far.example"));
  }
  ASSERT_TRUE(WaitUntil([&] { return relay_.Accepted() >= 1; }, 60000));
  // What holds them is the owner's only.
  struct stat st {};
  EXPECT_EQ(::stat(SpoolDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  size_t files = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(SpoolDir(), ec)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0u);
  Kill();

  SwapRelay(ScriptedRelay::Mode::kAccept);
  Start();
  ExpectRelayedOnce(taken);
  EXPECT_EQ(seed_.Messages(kReturned), 0);

  // Relayed letters are kept no longer: after a stop and a start only a new
  // letter goes out.
  ASSERT_EQ(server_.Stop(), 0);
  Start();
  ASSERT_TRUE(Post("After the start", "last@far.example"));
  ExpectRelayedOnce(taken, {"After the start"});
  EXPECT_EQ(seed_.Messages(kReturned), 0);
}

TEST_P(LettersForTheRelay, WithTheBoundReachedEveryTakenLetterIsRelayedOnceAfterKills) {
  ASSERT_TRUE(relay_.Start(relayPort_, ScriptedRelay::Mode::kHang));
  Start();
  const std::string note = "Dear friend,\r\n" + std::string(30 * 1024 - 14, 'n');
  std::vector<std::string> taken, refused;
  for (int i = 0; i < 600 && refused.size() < 20; ++i) {
    const std::string subject = "Letter " + std::to_string(i);
    (Post(subject, "friend" + std::to_string(i) + "@far.example", note) ? taken : refused).push_back(subject);
  }
  ASSERT_EQ(refused.size(), 20u);
  EXPECT_GT(taken.size(), 200u);
  Kill();

  // The kept letters fill the bound again: a new one is refused.
  Start();
  EXPECT_FALSE(Post("Over the bound", "over@far.example", note));
  Kill();

  SwapRelay(ScriptedRelay::Mode::kAccept);
  Start();
  ExpectRelayedOnce(taken);
  EXPECT_EQ(seed_.Messages(kReturned), 0);
}

TEST_P(LettersForTheRelay, KeptLettersGoBackToTheirSenderAtAStopAndNoMore) {
  ASSERT_TRUE(relay_.Start(relayPort_, ScriptedRelay::Mode::kHang));
  Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Post("Letter " + std::to_string(i), "friend@far.example"));
  Kill();
  Start();
  // A second server of the installation ends at its start without taking
  // or returning any of them.
  qn::test::ServerProcess second;
  ASSERT_TRUE(second.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), 0));
  EXPECT_NE(second.Wait(60000), 0);
  EXPECT_EQ(seed_.Messages(kReturned), 0);
  ASSERT_EQ(server_.Stop(), 0);
  EXPECT_EQ(seed_.Messages(kReturned), 5);
  EXPECT_EQ(seed_.Messages(kReturned + " AND Note LIKE '%Server stopped before the message was relayed%'"), 5);

  SwapRelay(ScriptedRelay::Mode::kAccept);
  Start();
  ASSERT_TRUE(Post("After the start", "last@far.example"));
  ExpectRelayedOnce({"After the start"});
  EXPECT_EQ(seed_.Messages(kReturned), 5);
}

// A start that fails after the mail module took the kept letters in (the
// client port is another program's) returns none of them and leaves their
// files as they were; the next start relays each once.
TEST_P(LettersForTheRelay, AStartThatFailsLeavesTheKeptLettersForTheNextStart) {
  const std::vector<std::string> taken = KeepLettersAndKill(50);
  const auto found = ReadSpoolFiles(SpoolDir());
  ASSERT_FALSE(found.empty());
  {
    ScriptedRelay squatter;
    ASSERT_TRUE(squatter.Start(port_, ScriptedRelay::Mode::kSilent));
    qn::test::ServerProcess failing;
    ASSERT_TRUE(failing.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), 0));
    EXPECT_NE(failing.Wait(60000), 0);
    EXPECT_NE(failing.StderrText().find("cannot listen for clients"), std::string::npos) << failing.StderrText();
  }
  EXPECT_EQ(seed_.Messages(kReturned), 0);
  EXPECT_TRUE(ReadSpoolFiles(SpoolDir()) == found);

  SwapRelay(ScriptedRelay::Mode::kAccept);
  Start();
  ExpectRelayedOnce(taken);
  EXPECT_EQ(seed_.Messages(kReturned), 0);
}

// A stop asked for while the server starts leaves the kept letters as
// found. The start is held here by an external service whose program never
// answers, and waits for it on the main loop, as the relay would be served.
TEST_P(LettersForTheRelay, AStopDuringTheStartLeavesTheKeptLettersForTheNextStart) {
  const std::vector<std::string> taken = KeepLettersAndKill(20);
  const auto found = ReadSpoolFiles(SpoolDir());
  ASSERT_FALSE(found.empty());
  const char* progId = "QuillnetTest.Stuck";
  const char* clsid = "{5A3E8C4F-7B2D-4E19-9F06-3C1D2B4A5E71}";
  const fs::path marker = MemberInstall::Root() / "stuck.started";
  const fs::path program = MemberInstall::Root() / "stuck-server";
  fs::remove(marker);
  // It ends with the server that started it.
  std::ofstream(program) << "#!/bin/sh\nserver=$PPID\ntouch '" << marker.string()
                         << "'\nwhile kill -0 $server 2>/dev/null; do sleep 0.1; done\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(qn::automation::RegisterLocalServerClass(progId, clsid, program.string()));
  CQuillnetRegistry().WriteString("Services", "Stuck", progId);

  qn::test::ServerProcess starting;
  ASSERT_TRUE(starting.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), 0));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker) || !starting.IsRunning(); }, 60000));
  ASSERT_TRUE(starting.IsRunning()) << starting.StderrText();
  EXPECT_FALSE(qn::test::IsPortListening(port_));
  EXPECT_EQ(starting.Stop(SIGTERM), 0) << starting.StderrText();
  EXPECT_EQ(seed_.Messages(kReturned), 0);
  EXPECT_TRUE(ReadSpoolFiles(SpoolDir()) == found);

  // Without the service (the root outlives the test) the start goes through.
  auto& store = qn::reg::Store::Default();
  qn::reg::KeyHandle services;
  ASSERT_EQ(store.OpenKey(qn::reg::KeyHandle::Root(qn::reg::Hive::LocalMachine),
                          std::string(kQuillnetKey) + "\\Services", services),
            qn::reg::kOk);
  ASSERT_EQ(store.DeleteValue(services, "Stuck"), qn::reg::kOk);
  SwapRelay(ScriptedRelay::Mode::kAccept);
  Start();
  ExpectRelayedOnce(taken);
  EXPECT_EQ(seed_.Messages(kReturned), 0);
}

// At a stop, letters whose relay dialogue never began stay kept for the
// next start; only those on the gateway's open relay connections go back,
// and none of those goes out again.
TEST_P(LettersForTheRelay, AStopReturnsOnlyTheLettersOnOpenRelayConnections) {
  constexpr long kConnections = 10;
  CQuillnetRegistry().WriteDWORD("SMTP", "MaxConnections", kConnections);
  ASSERT_TRUE(relay_.Start(relayPort_, ScriptedRelay::Mode::kHang));
  Start();
  const std::vector<std::string> taken = PostLetters(300);
  ASSERT_TRUE(WaitUntil([&] { return relay_.Accepted() >= 1; }, 60000));
  ann_.reset();
  ASSERT_EQ(server_.Stop(SIGTERM), 0);

  size_t unreadable = 0;
  std::set<std::string> kept;
  for (const auto& message : qn::test::KeptRelayMessages(SpoolDir(), &unreadable))
    EXPECT_TRUE(kept.insert(message.subject).second) << message.subject << " kept twice";
  EXPECT_EQ(unreadable, 0u);
  std::vector<std::string> gone;
  for (const std::string& subject : taken)
    if (kept.count(subject) == 0) gone.push_back(subject);
  const long returned = seed_.Messages(kReturned);
  EXPECT_LE(returned, kConnections);
  EXPECT_EQ(returned, static_cast<long>(gone.size())) << kept.size() << " of " << taken.size() << " kept";
  for (const std::string& subject : gone) EXPECT_EQ(ReturnedLetters(subject), 1) << subject;
  RecordProperty("returned", static_cast<int>(returned));
  RecordProperty("kept", static_cast<int>(kept.size()));

  SwapRelay(ScriptedRelay::Mode::kAccept);
  Start();
  ExpectRelayedOnce(std::vector<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(seed_.Messages(kReturned), returned);
}

// Mail from the Internet for a member who forwards there is answered 250
// only once it is kept: with no spool to keep it in, it stays with the
// member, as when the bound is reached.
TEST_P(LettersForTheRelay, InboundMailThatCannotBeKeptForTheRelayStaysWithItsMember) {
  seed_.AddAccount("Cat", 1000, "cat@far.example", "cat");
  fs::create_directories(SpoolDir().parent_path());
  std::ofstream(SpoolDir()) << "not a folder";
  ASSERT_TRUE(relay_.Start(relayPort_, ScriptedRelay::Mode::kAccept));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return qn::test::IsPortListening(smtpPort_); }));
  ASSERT_EQ(qn::test::RunSwaks({"--protocol", "SMTP", "--server", "127.0.0.1", "--port", std::to_string(smtpPort_),
                                "--from", "someone@else.example", "--to", "cat@q.example", "--header",
                                "Subject: For Cat", "--body", "Hi Cat"}),
            0);
  EXPECT_EQ(seed_.Messages("RecipID='Cat' AND Subject='For Cat'"), 1);
  Kill();
  EXPECT_EQ(seed_.Messages("RecipID='Cat' AND Subject='For Cat'"), 1);
  EXPECT_TRUE(relay_.WaitTranscripts(1, 500).empty());
}

INSTANTIATE_TEST_SUITE_P(BothStorageModes, LettersForTheRelay,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres), ModeName);

}  // namespace
