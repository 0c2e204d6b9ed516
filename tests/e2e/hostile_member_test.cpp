// What a member can do to the others with requests of its own, against the
// real server: two members racing for one Internet alias (and the mail that
// follows), one chat input naming a member hundreds of times, invitations to
// thousands of members who do not exist, and thousands of letters for a
// relay that greets and then never answers, followed by a stop and a start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/registry.h"
#include "server/core/frame_decoder.h"
#include "server/core/request_packet.h"
#include "server/core/result_set.h"
#include "support/chat_seed.h"
#include "support/mail_seed.h"
#include "support/member_client.h"
#include "support/member_install.h"
#include "support/protocol_client.h"
#include "support/relay_spool_files.h"
#include "support/server_process.h"
#include "support/smtp_peers.h"

namespace {

using qn::client::Params;
using qn::client::TableReply;
using qn::test::Code;
using qn::test::Ended;
using qn::test::MailSeed;
using qn::test::Member;
using qn::test::MemberInstall;
using qn::test::StorageMode;
using qn::test::WaitUntil;
using Clock = std::chrono::steady_clock;

std::string Text(const qn::DecodedValue& v) { return std::get<std::string>(v); }
int32_t Number(const qn::DecodedValue& v) { return std::get<int32_t>(v); }

std::string ModeName(const ::testing::TestParamInfo<StorageMode>& info) {
  return qn::test::StorageModeName(info.param);
}

class HostileMember : public ::testing::TestWithParam<StorageMode> {
 protected:
  void SetUp() override {
    if (GetParam() == StorageMode::Postgres && !qn::test::PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    port_ = qn::test::FindFreePort();
    smtpPort_ = qn::test::FindFreePort();
    relayPort_ = qn::test::FindFreePort();
    std::string error;
    ASSERT_TRUE(install_.Create(GetParam(), port_, &error)) << error;
  }
  void TearDown() override {
    if (server_.IsRunning()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    CQuillnetRegistry().WriteString("SMTP", "MailRelayAddress", "");
    if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << server_.StderrText();
  }
  void StartWithGateway() {
    CQuillnetRegistry registry;
    registry.WriteString("SMTP", "MailRelayAddress", "127.0.0.1");
    registry.WriteString("SMTP", "PrimaryDomainName", "q.example");
    registry.WriteDWORD("SMTP", "Port", smtpPort_);
    registry.WriteDWORD("SMTP", "MailRelayPort", relayPort_);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return qn::test::IsPortListening(smtpPort_); }));
  }
  void Start() {
    ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
        << server_.StderrText();
  }
  std::unique_ptr<Member> LogOn(const std::string& id, const std::string& item = "Logon") {
    auto member = std::make_unique<Member>();
    EXPECT_TRUE(member->Open(port_));
    const TableReply reply = member->Call("Logon", item, {id, "pw"});
    EXPECT_TRUE(Ended(reply)) << id << " " << item << " code " << Code(reply);
    return member;
  }
  std::string Account(const std::string& sql) { return install_.QueryAccount(sql); }

  uint16_t port_ = 0, smtpPort_ = 0, relayPort_ = 0;
  MemberInstall install_;
  MailSeed seed_{install_};
  qn::test::ServerProcess server_;
};

TEST_P(HostileMember, TwoMembersSettingOneAliasWithinAPassLeaveItWithTheFirst) {
  install_.SeedAccountDefaults(1000, 0, -1);
  StartWithGateway();
  auto ada = LogOn("Ada", "CreateAccount");
  auto ben = LogOn("Ben", "CreateAccount");
  ASSERT_TRUE(Ended(ada->Call("Account", "SetInternetAlias", {"boss"})));
  // Not in the row yet, but taken all the same, in any case; its holder may
  // set it again.
  EXPECT_EQ(Code(ben->Call("Account", "SetInternetAlias", {"BOSS"})), 0x1600);
  EXPECT_EQ(Code(ben->Call("Account", "SetInternetAlias", {"Boss"})), 0x1600);
  EXPECT_TRUE(ben->Call("Account", "GetInternetAlias").rows.empty());
  EXPECT_TRUE(Ended(ada->Call("Account", "SetInternetAlias", {"Boss"})));

  const auto mailToBoss = [&](const std::string& subject) {
    std::string output;
    EXPECT_EQ(qn::test::RunSwaks({"--protocol", "SMTP", "--server", "127.0.0.1", "--port",
                                  std::to_string(smtpPort_), "--from", "chief@far.example", "--to",
                                  "boss@q.example", "--header", "Subject: " + subject, "--body", "hi"},
                                 &output),
              0)
        << output;
  };
  mailToBoss("Before the pass");
  // The timer's pass writes the alias: one row holds it.
  const std::string holders = "SELECT COUNT(*) FROM Accounts WHERE InternetAlias='boss'";
  ASSERT_TRUE(WaitUntil([&] { return Account(holders) != "0"; }, 30000));
  EXPECT_EQ(Account(holders), "1");
  EXPECT_EQ(Account("SELECT UserID FROM Accounts WHERE InternetAlias='boss'"), "Ada");
  EXPECT_EQ(Code(LogOn("Cy", "CreateAccount")->Call("Account", "SetInternetAlias", {"boss"})), 0x1600);
  mailToBoss("After the pass");

  const TableReply adaMail = ada->Call("Email", "GetMail");
  ASSERT_TRUE(Ended(adaMail));
  ASSERT_EQ(adaMail.rows.size(), 2u);
  EXPECT_EQ(Text(adaMail.rows[0][1]), "Before the pass");
  EXPECT_EQ(Text(adaMail.rows[1][1]), "After the pass");
  EXPECT_TRUE(ben->Call("Email", "GetMail").rows.empty());
}

TEST_P(HostileMember, LettersForAHungRelayAreBoundedAndNoneIsLostAcrossAStop) {
  install_.SeedAccountDefaults(0, 0, -1);
  seed_.AddComposeKey(0);
  seed_.AddAccount("Ann", 1000, "", "ann");
  qn::test::ScriptedRelay relay;
  ASSERT_TRUE(relay.Start(relayPort_, qn::test::ScriptedRelay::Mode::kHang));
  StartWithGateway();
  auto ann = LogOn("Ann");
  ASSERT_TRUE(Ended(ann->Call("Utility", "GetSystemTime")));
  const uint64_t before = qn::test::ResidentBytes(server_.pid());

  constexpr int kLetters = 3000;
  const std::string note = "Dear friend,\r\n" + std::string(30 * 1024 - 14, 'n');
  int accepted = 0, refused = 0;
  for (int i = 0; i < kLetters; ++i) {
    const std::string to = "friend" + std::to_string(i) + "@far.example";
    const TableReply reply = ann->Call("Email", "MailLtr", {"Letter " + std::to_string(i), note, "-", to});
    ASSERT_TRUE(Ended(reply)) << i;
    if (reply.rows.empty()) {
      ++accepted;
      continue;
    }
    // Refused for that recipient, as without a gateway: the member knows.
    ASSERT_EQ(reply.rows.size(), 1u);
    EXPECT_EQ(Number(reply.rows[0][0]), -1);
    EXPECT_EQ(Text(reply.rows[0][1]), to);
    ++refused;
  }
  const uint64_t after = qn::test::ResidentBytes(server_.pid());
  std::printf("hung relay: %d letters accepted, %d refused; server RSS %.1f -> %.1f MiB\n", accepted,
              refused, before / 1048576.0, after / 1048576.0);
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 2000);
  // Without the bound every letter waited in memory (90 MB and more). Under
  // AddressSanitizer freed memory stays held, so the size says nothing there.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after, before + 32 * 1048576ull) << before << " -> " << after;
#endif
  ASSERT_TRUE(WaitUntil([&] { return relay.Accepted() >= 1; }));

  // The stop sends back the letters on the relay's connections (10 at
  // most) and keeps every other for the next start; after the start the
  // member finds those returned.
  ASSERT_EQ(server_.Stop(), 0) << server_.StderrText();
  const std::string returned =
      "Subject='Mail returned to sender' AND SenderID='Quillnet SMTP Gateway' AND RecipID='Ann'";
  const long back = seed_.Messages(returned);
  EXPECT_LE(back, 10);
  EXPECT_EQ(seed_.Messages(returned + " AND Note LIKE '%Server stopped before the message was "
                                      "relayed%Subject: Letter %'"),
            back);
  const auto kept = qn::test::KeptRelayMessages(MemberInstall::Root() / "var/lib/quillnet/QNSPOOL");
  EXPECT_EQ(static_cast<long>(kept.size()) + back, accepted);
  Start();
  ann = LogOn("Ann");
  const TableReply count = ann->Call("Email", "Count");
  ASSERT_TRUE(Ended(count));
  EXPECT_EQ(std::get<int32_t>(count.rows.at(0)[0]), back);
}

INSTANTIATE_TEST_SUITE_P(BothStorageModes, HostileMember,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres), ModeName);

// Chat: a member's connection read as rows of the chat format.
class ChatVictim {
 public:
  bool Open(uint16_t port, const std::string& id) {
    return client.Connect(port) && client.Hello() && client.Request(1, "Logon", "Logon", Params({id, "pw"})) &&
           Ended(qn::client::ReadTable(client, 1, 10000).value_or(TableReply{}));
  }
  // The private lines (code 1) of request `id` as "source>destination:text
  // length", until the line whose text is `until`.
  std::vector<std::string> LinesUntil(uint16_t id, const std::string& until) {
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      auto reply = client.ReadReply(1000);
      if (!reply || reply->requestId != id) continue;
      if (reply->type == qn::kPacketSchema)
        columns_ = qn::DecodeSchema(reply->body.data(), reply->body.size()).value_or(qn::DecodedSchema{}).columns;
      if (reply->type != qn::kPacketMoreData) continue;
      const auto row = qn::DecodeRow(columns_, reply->body.data(), reply->body.size());
      if (!row) return {"undecodable"};
      const std::string text = Text((*row)[3]);
      if (text == until) return seen;
      if (std::get<int32_t>((*row)[2]) == 1)
        seen.push_back(Text((*row)[0]) + ">" + Text((*row)[1]) + ":" + std::to_string(text.size()));
    }
    seen.push_back("timed out");
    return seen;
  }
  qn::client::ProtocolClient client;

 private:
  std::vector<CColumnDef> columns_;
};

class HostileChatMember : public HostileMember {
 protected:
  void SetUp() override {
    HostileMember::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_.SeedAccountDefaults(1000, 0, -1);
    qn::test::SeedChat(install_, {{"Main Lobby", -1, -1}});
    for (const char* id : {"Vic", "Mal", "Amy"})
      qn::test::AddChatMember(install_, id, {qn::test::kChatKeyChat, qn::test::kChatKeyPrivate});
    Start();
  }
};

TEST_P(HostileChatMember, ALineNamingOneMemberFiveHundredTimesReachesItOnce) {
  ChatVictim vic, mal, amy;
  ASSERT_TRUE(vic.Open(port_, "Vic"));
  ASSERT_TRUE(mal.Open(port_, "Mal"));
  ASSERT_TRUE(amy.Open(port_, "Amy"));
  // One after the other, each in the room once its line to itself is back.
  for (auto [m, id] : {std::pair{&vic, "Vic"}, std::pair{&mal, "Mal"}, std::pair{&amy, "Amy"}}) {
    ASSERT_TRUE(m->client.Request(5, "Chat", "EnterRoom", "Main Lobby"));
    ASSERT_TRUE(m->client.FollowUp(5, std::string("1\x01in\x01") + id));
    ASSERT_EQ(m->LinesUntil(5, "in"), std::vector<std::string>{});
  }

  // One 22 KB packet: a 20 KB line to Vic 500 times over, in both cases,
  // and to Amy once.
  std::string input = "7\x01" + std::string(20000, 'L');
  for (int i = 0; i < 500; ++i) input += i % 2 ? "\x01vic" : "\x01VIC";
  input += "\x01" "Amy";
  ASSERT_TRUE(mal.client.FollowUp(5, input));
  ASSERT_TRUE(mal.client.FollowUp(5, "1\x01" "done\x01" "Vic"));
  ASSERT_TRUE(mal.client.FollowUp(5, "1\x01" "done\x01" "Amy"));
  EXPECT_EQ(vic.LinesUntil(5, "done"), std::vector<std::string>{"Mal>VIC:20000"});
  EXPECT_EQ(amy.LinesUntil(5, "done"), std::vector<std::string>{"Mal>Amy:20000"});
  // The sender's own copies: one per member reached. Everyone is still in.
  EXPECT_EQ(mal.LinesUntil(5, "done"), (std::vector<std::string>{"Mal>VIC:20000", "Mal>Amy:20000"}));
  ASSERT_TRUE(mal.client.FollowUp(5, "1\x01still here\x01" "Vic"));
  EXPECT_EQ(vic.LinesUntil(5, "still here"), std::vector<std::string>{});
}

TEST_P(HostileChatMember, InvitationsToMembersWhoDoNotExistStopAtTheBound) {
  ChatVictim mal;
  ASSERT_TRUE(mal.Open(port_, "Mal"));
  // Batches of 200 in one write each, timed for the log (bench/invitation_load
  // holds the pace as a target).
  std::vector<double> batchMs;
  int answered = 0;
  for (int batch = 0; batch < 5; ++batch) {
    qn::client::Bytes bytes;
    for (int i = 0; i < 200; ++i) {
      const auto packet = qn::EncodeRequestPacket({static_cast<uint16_t>(10 + batch * 200 + i), "Chat",
                                                   "InviteUser", "ghost" + std::to_string(batch * 200 + i)});
      ASSERT_TRUE(qn::EncodeFrame(packet.data(), packet.size(), bytes));
    }
    const auto start = Clock::now();
    ASSERT_TRUE(mal.client.SendRaw(bytes));
    for (int i = 0; i < 200; ++i) {
      const auto reply = qn::client::ReadTable(mal.client, static_cast<uint16_t>(10 + batch * 200 + i), 20000);
      ASSERT_TRUE(reply && Ended(*reply)) << batch << " " << i;
      ++answered;
    }
    batchMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("invitation batches of 200 (ms):");
  for (double ms : batchMs) std::printf(" %.1f", ms);
  std::printf("\n");
  EXPECT_EQ(answered, 1000);
  // The next one passes the bound: one "Success" row with the room-full
  // code, then 0x9999; one already given still ends normally.
  ASSERT_TRUE(mal.client.Request(2000, "Chat", "InviteUser", "ghost1000"));
  const auto refused = qn::client::ReadTable(mal.client, 2000, 10000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 0x9999);
  ASSERT_EQ(refused->rawRows.size(), 1u);
  EXPECT_EQ(refused->rawRows[0], qn::client::Bytes{102});
  ASSERT_TRUE(mal.client.Request(2001, "Chat", "InviteUser", "GHOST999"));
  EXPECT_TRUE(Ended(qn::client::ReadTable(mal.client, 2001, 10000).value_or(TableReply{})));
  // Withdrawn, one makes room for another.
  ASSERT_TRUE(mal.client.Request(2002, "Chat", "UninviteUser", "ghost0"));
  EXPECT_TRUE(Ended(qn::client::ReadTable(mal.client, 2002, 10000).value_or(TableReply{})));
  ASSERT_TRUE(mal.client.Request(2003, "Chat", "InviteUser", "ghost1000"));
  EXPECT_TRUE(Ended(qn::client::ReadTable(mal.client, 2003, 10000).value_or(TableReply{})));
}

INSTANTIATE_TEST_SUITE_P(BothStorageModes, HostileChatMember,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres), ModeName);

}  // namespace
