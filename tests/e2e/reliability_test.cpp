// What members and operators rely on when things go wrong, against the real
// server: account changes and charges that reach the row whatever ends the
// session, a database server that restarts under the running server, a
// client that floods requests without reading its replies, a client that
// shuts down its sending side after its last requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/member_client.h"
#include "support/member_install.h"
#include "support/pg_cluster.h"
#include "server/core/frame_decoder.h"
#include "server/core/request_packet.h"
#include "support/server_process.h"

namespace {

using qn::client::TableReply;
using qn::test::Code;
using qn::test::Ended;
using qn::test::Member;
using qn::test::MemberInstall;
using qn::test::StorageMode;

class MemberServer {
 public:
  explicit MemberServer(MemberInstall& install) : install_(install) {}
  ~MemberServer() {
    if (server.IsRunning()) server.Stop();
  }
  bool Start() {
    return server.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port);
  }
  std::unique_ptr<Member> Connect() {
    auto member = std::make_unique<Member>();
    EXPECT_TRUE(member->Open(port));
    return member;
  }
  std::unique_ptr<Member> Create(const std::string& id, const std::string& password) {
    auto member = Connect();
    const TableReply reply = member->Call("Logon", "CreateAccount", {id, password});
    EXPECT_TRUE(Ended(reply)) << id << " code " << Code(reply);
    return member;
  }
  // Polls the account database until the query yields `want` or the time is
  // up; the text last read.
  std::string AwaitAccount(const std::string& sql, const std::string& want,
                           std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
      got = install_.QueryAccount(sql);
      if (got == want || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  uint16_t port = qn::test::FindFreePort();
  qn::test::ServerProcess server;

 private:
  MemberInstall& install_;
};

class AccountWrites : public ::testing::TestWithParam<StorageMode> {
 protected:
  void SetUp() override {
    if (GetParam() == StorageMode::Postgres && !qn::test::PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    std::string error;
    ASSERT_TRUE(install_.Create(GetParam(), members_.port, &error)) << error;
    install_.SeedAccountDefaults(1000, 0, -1);
    ASSERT_TRUE(members_.Start()) << members_.server.StderrText();
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << members_.server.StderrText();
  }
  std::string Row(const std::string& column, const std::string& id) {
    return install_.QueryAccount("SELECT " + column + " FROM Accounts WHERE UserID='" + id + "'");
  }

  MemberInstall install_;
  MemberServer members_{install_};
};

const std::vector<std::string> kProfile = {"First", "Last", "Co", "A1", "A2", "City",
                                           "State", "Zip", "Land", "Short", "Long", "new-pw"};

TEST_P(AccountWrites, ChangesAndANewPasswordReachTheRowAtAnImmediateLogoffAndAtAStop) {
  {
    auto leaving = members_.Create("Quick", "old-pw");
    ASSERT_TRUE(Ended(leaving->Call("Account", "SetProfileInfo", kProfile)));
  }  // logs off at once, long before the timer's next pass
  EXPECT_EQ(members_.AwaitAccount("SELECT Password FROM Accounts WHERE UserID='Quick'", "new-pw",
                                  std::chrono::seconds(5)),
            "new-pw");
  EXPECT_EQ(Row("City", "Quick"), "City");
  EXPECT_EQ(Code(members_.Connect()->Call("Logon", "Logon", {"Quick", "old-pw"})), 0x130A);
  EXPECT_TRUE(Ended(members_.Connect()->Call("Logon", "Logon", {"Quick", "new-pw"})));

  auto staying = members_.Create("Stays", "old-pw");
  ASSERT_TRUE(Ended(staying->Call("Account", "SetPassword", {"stop-pw"})));
  ASSERT_TRUE(Ended(staying->Call("Account", "SetUserDescription", {"S", "T", "u", "v"})));
  EXPECT_EQ(members_.server.Stop(), 0);  // logs every member off
  EXPECT_EQ(Row("Password", "Stays"), "stop-pw");
  EXPECT_EQ(Row("LastName", "Stays"), "T");
}

TEST_P(AccountWrites, CreditsChargedInAPassOutliveAKill) {
  install_.ExecAccount("UPDATE Defaults SET Rate = 3600");
  auto member = members_.Create("Payer", "pw");
  ASSERT_TRUE(Ended(member->Call("Account", "SetUserDescription", {"P", "Ayer", "s", "l"})));
  // The first pass comes within 15 seconds and charges 15 credits.
  ASSERT_EQ(members_.AwaitAccount("SELECT Credits FROM Accounts WHERE UserID='Payer'", "985",
                                  std::chrono::seconds(25)),
            "985");
  EXPECT_EQ(members_.server.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(Row("Credits", "Payer"), "985");
  EXPECT_EQ(Row("LastName", "Payer"), "Ayer");
}

INSTANTIATE_TEST_SUITE_P(BothStorageModes, AccountWrites,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres),
                         [](const auto& info) {
                           return std::string(info.param == StorageMode::Access ? "Access"
                                                                                : "Postgres");
                         });

TEST(DatabaseRestart, LogonsAreServedAgainAfterThePostgresServerRestarts) {
  if (!qn::test::PostgresTestServerAvailable())
    GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
  qn::test::PrivatePgCluster cluster;
  std::string error;
  ASSERT_TRUE(cluster.Start(&error)) << error;
  MemberInstall install;
  MemberServer members(install);
  ASSERT_TRUE(install.Create(StorageMode::Postgres, members.port, &error)) << error;
  install.SeedAccountDefaults(1000, 0, -1);
  ASSERT_TRUE(members.Start()) << members.server.StderrText();
  auto early = members.Create("Early", "pw");
  members.Create("Later", "pw");

  ASSERT_TRUE(cluster.Halt());
  // Without the database a logon is refused at once, and the server stays.
  const TableReply down = members.Connect()->Call("Logon", "Logon", {"Later", "pw"});
  EXPECT_FALSE(Ended(down));
  EXPECT_NE(Code(down), 0);
  ASSERT_TRUE(cluster.Resume());

  // Each pooled connection fails once, on the request that finds it gone.
  bool served = false;
  for (int attempt = 0; attempt < 10 && !served; ++attempt)
    served = Ended(members.Connect()->Call("Logon", "Logon", {"Later", "pw"}));
  EXPECT_TRUE(served);
  bool described = false;
  for (int attempt = 0; attempt < 10 && !described; ++attempt)
    described = Ended(early->Call("Account", "GetUserDescription", {"later"}));
  EXPECT_TRUE(described);
  if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << members.server.StderrText();
}

// A server on the per-area SQLite files with account defaults, its members
// made by each test.
class MembersOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(install.Create(StorageMode::Access, members.port, &error)) << error;
    install.SeedAccountDefaults(1000, 0, -1);
    ASSERT_TRUE(members.Start()) << members.server.StderrText();
  }
  MemberInstall install;
  MemberServer members{install};
};

TEST_F(MembersOnSqlite, ManyRequestsInOneWriteWaitForTheClientWhileOthersAreServed) {
  auto flooder = members.Create("Flood", "pw");
  auto other = members.Create("Other", "pw");
  const std::string description(20000, 'd');
  ASSERT_TRUE(Ended(flooder->Call("Account", "SetUserDescription", {"F", "L", "s", description})));

  // 2,000 requests whose replies hold 20 KB each, in one write, and no read.
  constexpr int kRequests = 2000;
  qn::client::Bytes flood;
  for (int i = 0; i < kRequests; ++i) {
    const auto packet = qn::EncodeRequestPacket(
        {static_cast<uint16_t>(100 + i), "Account", "GetUserDescription", "Flood"});
    ASSERT_TRUE(qn::EncodeFrame(packet.data(), packet.size(), flood));
  }
  [[maybe_unused]] const uint64_t before = qn::test::ResidentBytes(members.server.pid());
  ASSERT_TRUE(flooder->client.SendRaw(flood));
  EXPECT_TRUE(Ended(other->Call("Utility", "GetSystemTime")));
  EXPECT_TRUE(Ended(other->Call("Account", "GetUserDescription", {"flood"})));
  // What waits for the flooder is about the pause mark, not the 16 MiB close
  // limit. (Under AddressSanitizer freed memory stays held for a while, so
  // the server's size says nothing there.)
  [[maybe_unused]] const uint64_t after = qn::test::ResidentBytes(members.server.pid());
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after, before + 6 * 1024 * 1024) << before << " -> " << after;
#endif

  // Nothing was dropped: once the client reads, every reply comes, in order.
  for (int i = 0; i < kRequests; ++i) {
    const auto reply = qn::client::ReadTable(flooder->client, static_cast<uint16_t>(100 + i));
    ASSERT_TRUE(reply.has_value()) << "reply " << i;
    ASSERT_TRUE(Ended(*reply)) << "reply " << i;
    ASSERT_EQ(reply->rows.size(), 1u);
  }
  EXPECT_TRUE(Ended(flooder->Call("Utility", "GetSystemTime")));
}

// A member who sends his last requests and then shuts down his sending side
// (a scripted client, `nc -N`) gets every reply, in order, and then the
// close: whether he reads at once or later, through a small receive buffer,
// and whether his requests are held back behind a full output queue.
TEST_F(MembersOnSqlite, AClientThatShutsDownItsSendingSideGetsEveryReplyBeforeTheClose) {
  const std::string description(32000, 'd');
  ASSERT_TRUE(Ended(members.Create("Large", "pw")->Call("Account", "SetUserDescription",
                                                        {"F", "L", "s", description})));
  struct Case {
    const char* what;
    int small;  // GetSystemTime, a short reply each
    int large;  // GetUserDescription, 32 KB each
    int pauseMs;  // before the first read
    int receiveBuffer;  // 0: the kernel's own
    int gapMs;  // after each large reply read
  } const cases[] = {
      {"large replies read at once", 0, 40, 0, 0, 0},
      {"large replies read after a pause", 0, 40, 2000, 0, 0},
      {"small and large read at once", 200, 40, 0, 0, 0},
      {"large replies read slowly through a small buffer", 0, 40, 0, 16384, 10},
      {"small and large read slowly through a small buffer after a pause", 200, 40, 1000, 16384, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto member = members.Create(std::string("Half") + std::to_string(&c - cases), "pw");
    if (c.receiveBuffer > 0)
      ::setsockopt(member->client.fd(), SOL_SOCKET, SO_RCVBUF, &c.receiveBuffer, sizeof c.receiveBuffer);
    // Every sixth request asks for a large reply, then the rest of them.
    std::vector<bool> large;
    for (int s = 0, l = 0; s < c.small || l < c.large;) {
      const bool next = l < c.large && (s >= c.small || (s + l) % 6 == 5);
      large.push_back(next);
      (next ? l : s)++;
    }
    qn::client::Bytes requests;
    for (size_t i = 0; i < large.size(); ++i) {
      const auto packet = qn::EncodeRequestPacket(
          {static_cast<uint16_t>(100 + i), large[i] ? "Account" : "Utility",
           large[i] ? "GetUserDescription" : "GetSystemTime", large[i] ? "Large" : ""});
      ASSERT_TRUE(qn::EncodeFrame(packet.data(), packet.size(), requests));
    }
    ASSERT_TRUE(member->client.SendRaw(requests));
    ASSERT_EQ(::shutdown(member->client.fd(), SHUT_WR), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    size_t answered = 0;
    for (size_t i = 0; i < large.size(); ++i) {
      const auto reply = qn::client::ReadTable(member->client, static_cast<uint16_t>(100 + i), 20000);
      if (!reply || !Ended(*reply) || reply->rows.size() != 1) break;
      if (large[i] && reply->rawRows[0].size() < description.size()) break;
      ++answered;
      if (large[i]) std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
    }
    EXPECT_EQ(answered, large.size());
    int after = 0;
    EXPECT_TRUE(member->client.WaitClosed(20000, &after));
    EXPECT_EQ(after, 0);
  }
  // A member who went that way left nothing behind: the server serves on.
  EXPECT_TRUE(Ended(members.Create("After", "pw")->Call("Utility", "GetSystemTime")));
  if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << members.server.StderrText();
}

}  // namespace
