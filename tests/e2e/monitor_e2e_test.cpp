// The Monitor object from other processes (qnauto) against the real server,
// in both storage modes: every method and its edge cases, a sink hearing the
// member count, clients that stop or die while holding what the server gave
// them, a server that freezes, dies, stops or was never started, and bytes
// on the class socket that are not frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/wire.h"
#include "support/auto_client.h"
#include "support/member_install.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/service_helpers.h"

namespace {

using qn::client::Params;
using qn::client::ProtocolClient;
using qn::client::TableReply;
using qn::test::AutoClient;
using qn::test::MemberInstall;
using qn::test::StorageMode;

// The name the Monitor class is registered and started under, and its class id, which also names
// the server's class socket that RawConnect builds a path from.
constexpr const char* kMonitor = "QuillnetServer.Monitor";
constexpr const char* kClsid = "{7DFB3D26-47E3-11CF-B5E0-00001D13DB37}";

// Splits a line on tabs and keeps empty fields: "ok\t\tx" gives "ok", "" and "x", while a line
// without a tab, even an empty one, gives a single field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// One protocol connection acting as a member; nextId gives each request its own id, so each reply
// is matched to its request.
class Member {
 public:
  // Succeeds only when the connection is made and Hello brings back a reply.
  bool Open(uint16_t port) { return client.Connect(port) && client.Hello().has_value(); }
  bool LogOn(const std::string& id) {
    // A logon counts only when the table ended with a zero result.
    const TableReply r = Call("Logon", "Logon", {id, "pw"});
    return r.ended && !r.result;
  }
  TableReply Call(const std::string& service, const std::string& item,
                  const std::vector<std::string>& params = {}) {
    // Ids start at 1 and are uint16_t, so they wrap after 65535 requests.
    const uint16_t id = nextId++;
    EXPECT_TRUE(client.Request(id, service, item, Params(params)));
    // A failed or timed-out read yields a default TableReply, so callers check its fields rather
    // than an empty optional.
    return qn::client::ReadTable(client, id, 10000).value_or(TableReply{});
  }
  // Opens the global-message listener (schema first, rows later).
  void Listen() {
    listenId = nextId++;
    ASSERT_TRUE(client.Request(listenId, "Utility", "GetGlobalMessages", ""));
    // The schema reply is read and dropped here, so that NextMessage sees only message rows.
    auto schema = client.ReadReply(5000);
    ASSERT_TRUE(schema.has_value());
  }
  // The next global message's text, empty when none came.
  std::string NextMessage(int timeoutMs = 5000) {
    auto reply = client.ReadReply(timeoutMs);
    // A body shorter than two bytes counts as no message; otherwise the whole body comes back,
    // separators included, so callers search it with find rather than compare it.
    if (!reply || reply->body.size() < 2) return "";
    const std::vector<uint8_t>& b = reply->body;
    return std::string(b.begin(), b.end());
  }
  ProtocolClient client;
  uint16_t nextId = 1;
  uint16_t listenId = 0;
};

class MonitorFromOutside : public ::testing::TestWithParam<StorageMode> {
 protected:
  // Postgres runs are skipped without a test server; Max, Ann and Bob get 1000 credits and the
  // "First"/"Last" names that the profile checks expect.
  void SetUp() override {
    if (GetParam() == StorageMode::Postgres && !qn::test::PostgresTestServerAvailable())
      GTEST_SKIP() << "no PostgreSQL test server (QN_TEST_PG_HOST)";
    port_ = qn::test::FindFreePort();
    std::string error;
    ASSERT_TRUE(install_.Create(GetParam(), port_, &error)) << error;
    install_.SeedAccountDefaults(1000, 0, -1);
    for (const char* id : {"Max", "Ann", "Bob"}) {
      install_.ExecAccount(std::string("INSERT INTO Accounts (UserID, Password, Credits, FirstName, "
                                       "LastName) VALUES ('") + id + "', 'pw', 1000, 'First" + id +
                           "', 'Last" + id + "')");
    }
    // Maps kMonitor to the qnsvr32 binary, so AutoClient::Start can reach the server through the
    // class.
    ASSERT_TRUE(qn::automation::RegisterLocalServerClass(kMonitor, kClsid,
                                                         "\"" QN_BIN_DIR "/qnsvr32\""));
    StartServer();
  }
  void TearDown() override {
    // Tests that stop or kill the server leave it not running; only a server still running must
    // stop with exit 0.
    if (server_.IsRunning()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    if (HasFailure()) ADD_FAILURE() << "server's standard error:\n" << server_.StderrText();
  }
  void StartServer() {
    ASSERT_TRUE(server_.Start("qnsvr32", {"-sa"}, MemberInstall::Root().string(), port_))
        << server_.StderrText();
  }
  // Retries the logon every 20 ms, 500 times, so for up to about 10 seconds.
  std::unique_ptr<Member> LogOn(const std::string& id) {
    auto m = std::make_unique<Member>();
    EXPECT_TRUE(m->Open(port_));
    // A member's previous connection may still be going.
    for (int i = 0; i < 500 && !m->LogOn(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return m;
  }
  // The default timeout of 0 is passed through to AutoClient::Start; the tests with a failing
  // server pass 2 or 5 seconds.
  std::unique_ptr<AutoClient> Monitor(int timeoutSeconds = 0) {
    auto a = std::make_unique<AutoClient>();
    EXPECT_TRUE(a->Start(kMonitor, timeoutSeconds));
    return a;
  }

  uint16_t port_ = 0;
  MemberInstall install_;
  qn::test::ServerProcess server_;
};

TEST_P(MonitorFromOutside, EveryMethodWithItsEdgeCasesAndASinkHearingTheCount) {
  auto monitor = Monitor();
  // The sink hears 0 during Bind, before Bind's own answer.
  EXPECT_EQ(monitor->Call("Bind\tsink"), "ok\t0");
  // Exactly one event by now: the count heard during Bind.
  ASSERT_EQ(monitor->events().size(), 1u);
  EXPECT_EQ(monitor->events()[0], "event\t1\t0");

  EXPECT_EQ(monitor->Call("GetNbrConnections"), "ok\t0");
  // The lowercase "max" still logs on Max; the profile below returns the stored "Max".
  auto max = LogOn("max");
  // The second argument is the index in events() to search from, here past the Bind event.
  EXPECT_TRUE(monitor->AwaitEvent("event\t1\t1", 1, 5000));
  auto ann = LogOn("Ann");
  EXPECT_TRUE(monitor->AwaitEvent("event\t1\t2", 1, 5000));
  EXPECT_EQ(monitor->Call("GetNbrConnections"), "ok\t2");
  // A call by dispatch number answers like the named calls above.
  EXPECT_EQ(monitor->Call("#3"), "ok\t2");
  EXPECT_EQ(monitor->Call("GetNbrUsersOnlineNoSynch"), "ok\t2");

  // "&" marks by-reference arguments, whose initial values u, l, f, c, t and -1 come back
  // unchanged when the index is out of range; the fields are status, return value, id, last name,
  // first name, a non-empty field, a time and credits.
  const std::string profile = monitor->Call("GetUserProfile\ti2:0\t&s:u\t&s:l\t&s:f\t&s:c\t&s:t\t&i4:-1");
  const std::vector<std::string> p = Fields(profile);
  ASSERT_EQ(p.size(), 8u) << profile;
  EXPECT_EQ(p[0], "ok");
  EXPECT_EQ(p[1], "0");
  EXPECT_EQ(p[2], "Max");  // the stored form
  EXPECT_EQ(p[3], "LastMax");
  EXPECT_EQ(p[4], "FirstMax");
  EXPECT_FALSE(p[5].empty());
  EXPECT_TRUE(std::regex_match(p[6], std::regex("\\d\\d:\\d\\d:\\d\\d"))) << p[6];
  EXPECT_EQ(p[7], "1000");
  // Out of range, past the end or below it: the values come back untouched.
  for (const char* index : {"i2:2", "i2:-1"}) {
    EXPECT_EQ(monitor->Call(std::string("GetUserProfile\t") + index +
                            "\t&s:u\t&s:l\t&s:f\t&s:c\t&s:t\t&i4:-1"),
              "ok\t0\tu\tl\tf\tc\tt\t-1");
  }

  // Two calls in a row give equal lengths, so index size-3 is the separator in both: "00:05" has
  // ':' at index 2, and "00 05" has a space there.
  const std::string up1 = monitor->Call("GetTimeUp"), up2 = monitor->Call("GetTimeUp");
  EXPECT_TRUE(std::regex_match(up1, std::regex("ok\tRunning Time: 00[: ]0\\d"))) << up1;
  ASSERT_EQ(up1.size(), up2.size());
  EXPECT_NE(up1[up1.size() - 3], up2[up2.size() - 3]);  // the separator blinks
  const std::string start = monitor->Call("GetServerStartTime");
  EXPECT_TRUE(std::regex_match(start, std::regex("ok\t\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))) << start;

  // Global messages reach the listeners they name.
  max->Listen();
  ann->Listen();
  EXPECT_EQ(monitor->Call("SendGlobalMsgToAll\ts:to everyone\ti2:1"), "ok\t0");
  EXPECT_NE(max->NextMessage().find("to everyone"), std::string::npos);
  EXPECT_NE(ann->NextMessage().find("to everyone"), std::string::npos);
  // "ANN" reaches Ann regardless of case, and an unknown id still answers ok; Max's silence shows
  // that neither message reached him.
  EXPECT_EQ(monitor->Call("SendGlobalMsgToUserID\ts:ANN\ts:just you\ti2:0"), "ok\t0");
  EXPECT_NE(ann->NextMessage().find("just you"), std::string::npos);
  EXPECT_EQ(monitor->Call("SendGlobalMsgToUserID\ts:Nobody\ts:lost\ti2:0"), "ok\t0");
  EXPECT_TRUE(max->client.StaysSilent(200));

  // Refusals by status.
  EXPECT_EQ(monitor->Call("#8"), "error\t0x80020003");
  EXPECT_EQ(monitor->Call("#15"), "error\t0x80020003");
  EXPECT_EQ(monitor->Call("GetUsersOnline"), "error\t0x80020006");
  EXPECT_EQ(monitor->Call("KillUser"), "error\t0x8002000E");
  EXPECT_EQ(monitor->Call("AllowNewConnections\ts:perhaps"), "error\t0x80020005");
  // The same call with plain, non-reference arguments is refused.
  EXPECT_EQ(monitor->Call("GetUserProfile\ti2:0\ts:u\ts:l\ts:f\ts:c\ts:t\ti4:0"), "error\t0x80020005");
  EXPECT_EQ(monitor->Call("no tabs allowed here\tx:1"), "error\t0x80070057");

  // Refusing new connections leaves the open ones working.
  EXPECT_EQ(monitor->Call("AllowNewConnections\tb:0"), "ok\t");
  ProtocolClient refused;
  ASSERT_TRUE(refused.Connect(port_));
  // The kernel accepts the connection, and the server then closes it.
  EXPECT_TRUE(refused.WaitClosed(5000));
  EXPECT_TRUE(max->Call("Utility", "GetSystemTime").ended);
  EXPECT_EQ(monitor->Call("AllowNewConnections\tb:1"), "ok\t");
  Member later;
  EXPECT_TRUE(later.Open(port_));

  // The count still answers while the list is locked; a second unlock, with no lock left, also
  // answers ok.
  EXPECT_EQ(monitor->Call("LockUserList"), "ok\t");
  EXPECT_EQ(monitor->Call("GetNbrUsersOnline"), "ok\t2");
  EXPECT_EQ(monitor->Call("UnlockUserList"), "ok\t");
  EXPECT_EQ(monitor->Call("UnlockUserList"), "ok\t");

  const size_t before = monitor->events().size();
  // An unknown id gives -1; a known one in any case gives 0 and closes that member's connection.
  EXPECT_EQ(monitor->Call("KillUser\ts:Nobody"), "ok\t-1");
  EXPECT_EQ(monitor->Call("KillUser\ts:aNN"), "ok\t0");
  EXPECT_TRUE(ann->client.WaitClosed(5000));
  EXPECT_TRUE(monitor->AwaitEvent("event\t1\t1", before, 5000));
  // Destroying Max's member closes his connection, which logs him off and brings the count to 0.
  max.reset();
  EXPECT_TRUE(monitor->AwaitEvent("event\t1\t0", before, 5000));
  // Then the user timer's pass tells the count again, every 15 seconds.
  const size_t afterLogoff = monitor->events().size();
  // Waits up to 20 seconds so that one 15-second pass of the timer falls inside.
  EXPECT_TRUE(monitor->AwaitEvent("event\t1\t0", afterLogoff, 20000));
  EXPECT_EQ(monitor->Finish(), 0);
}

// A sink that never reads and an object killed while holding two locks must not stall logons,
// logoffs or later locks.
TEST_P(MonitorFromOutside, StoppedSinksAndDeadLockHoldersCostTheServerNothing) {
  auto stopped = Monitor();
  EXPECT_EQ(stopped->Call("Bind\tsink"), "ok\t0");
  stopped->Signal(SIGSTOP);
  auto holder = Monitor();
  EXPECT_EQ(holder->Call("LockUserList"), "ok\t");
  EXPECT_EQ(holder->Call("LockUserList"), "ok\t");
  // A killed client's Finish reports 128 plus the signal number.
  holder->Signal(SIGKILL);
  EXPECT_EQ(holder->Finish(), 128 + SIGKILL);

  // Logons and logoffs go on while one sink does not read.
  for (int i = 0; i < 20; ++i) {
    // Each member is destroyed at the end of its pass, so Bob and Ann log on again over and over,
    // leaning on LogOn's retry.
    auto m = LogOn(i % 2 == 0 ? "Bob" : "Ann");
    ASSERT_TRUE(m->Call("Utility", "GetSystemTime").ended) << i;
  }
  auto other = Monitor();
  // A new object can lock, so the dead holder's two locks were released with it.
  EXPECT_EQ(other->Call("LockUserList"), "ok\t");
  EXPECT_EQ(other->Call("UnlockUserList"), "ok\t");
  EXPECT_EQ(other->Call("GetNbrConnections"), "ok\t0");
  stopped->Signal(SIGCONT);
  // Once resumed, the sink gets events from index 1 on, past its Bind event.
  EXPECT_TRUE(stopped->AwaitEvent("event\t1\t1", 1, 5000));
  EXPECT_EQ(stopped->Call("GetNbrUsersOnline"), "ok\t0");
}

// Names each instance after its storage mode.
INSTANTIATE_TEST_SUITE_P(BothStorageModes, MonitorFromOutside,
                         ::testing::Values(StorageMode::Access, StorageMode::Postgres),
                         [](const auto& info) {
                           return std::string(info.param == StorageMode::Access ? "Access"
                                                                                : "Postgres");
                         });

// Shares the fixture but runs only with file storage, for servers that freeze, stop, die or are
// absent.
class MonitorServerGone : public MonitorFromOutside {};

TEST_P(MonitorServerGone, FrozenKilledStoppedAndAbsentServers) {
  // With a 2-second timeout, a call to a frozen server must fail well within 10 seconds of wall
  // time.
  auto monitor = Monitor(2);
  EXPECT_EQ(monitor->Call("GetNbrConnections"), "ok\t0");
  ASSERT_TRUE(qn::svctest::FreezeProcess(server_.pid()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(monitor->Call("GetNbrConnections"), "error\t0x8001011F");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ::kill(server_.pid(), SIGCONT);
  // The late answer is dropped; the next call is answered.
  EXPECT_EQ(monitor->Call("GetNbrConnections"), "ok\t0");

  // A stop ends the server while objects are held; their calls then fail.
  EXPECT_EQ(server_.Stop(SIGTERM, 10000), 0);
  const std::string gone = monitor->Call("GetNbrConnections");
  // Either of these two statuses is accepted once the server has stopped.
  EXPECT_TRUE(gone == "error\t0x800706BF" || gone == "error\t0x800706BE") << gone;
  // The client itself exits 0 even though its last call failed.
  EXPECT_EQ(monitor->Finish(), 0);

  // A killed one, mid-session.
  StartServer();
  auto second = Monitor(5);
  EXPECT_EQ(second->Call("GetNbrConnections"), "ok\t0");
  server_.Stop(SIGKILL);
  const std::string killed = second->Call("GetNbrUsersOnline");
  EXPECT_TRUE(killed == "error\t0x800706BF" || killed == "error\t0x800706BE") << killed;

  // None at all: the registered program, started to serve, ends at once.
  AutoClient absent;
  // Start succeeds, but with no server the first line is an error and the client exits with 2, as
  // it does for a class name never registered.
  ASSERT_TRUE(absent.Start(kMonitor, 5));
  EXPECT_EQ(absent.ReadLine(15000).value_or(""), "error\t0x80080005");
  EXPECT_EQ(absent.Finish(), 2);
  AutoClient unknown;
  ASSERT_TRUE(unknown.Start("QuillnetServer.Nothing", 5));
  EXPECT_EQ(unknown.ReadLine(15000).value_or(""), "error\t0x80040154");
  EXPECT_EQ(unknown.Finish(), 2);
}

// Raw bytes on the server's class socket.
int RawConnect() {
  // Builds the socket path under the install root; memcpy copies the terminating NUL, so the path
  // must fit in sun_path. The fd is returned even if connect fails, and the expectation reports
  // the failure.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (MemberInstall::Root() / "run/quillnet" / (std::string(kClsid) + ".sock")).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Polls with a non-blocking recv every 10 ms and discards any byte read; only recv returning 0
// counts as closed, and an error return keeps polling until the deadline.
bool ClosedWithin(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_P(MonitorServerGone, BytesThatAreNotFramesCostOnlyTheirPeer) {
  // Three peers each send a different malformed start; two must be closed within 5 seconds, and
  // the half-sent one must still be open after 100 ms.
  const int half = RawConnect(), huge = RawConnect(), garbage = RawConnect();
  const uint8_t halfFrame[] = {200, 0, 0, 0, 1, 1, 0};
  const uint8_t hugeFrame[] = {0, 0, 0, 0x40};
  const uint8_t garbageFrame[] = {5, 0, 0, 0, 3, 9, 9, 9, 9};
  ASSERT_GT(::send(half, halfFrame, sizeof halfFrame, 0), 0);
  ASSERT_GT(::send(huge, hugeFrame, sizeof hugeFrame, 0), 0);
  ASSERT_GT(::send(garbage, garbageFrame, sizeof garbageFrame, 0), 0);
  EXPECT_TRUE(ClosedWithin(huge, 5000));
  EXPECT_TRUE(ClosedWithin(garbage, 5000));
  // The silent peer holds its socket and nothing more; others are served.
  auto monitor = Monitor();
  EXPECT_EQ(monitor->Call("GetNbrConnections"), "ok\t0");
  auto member = LogOn("Bob");
  EXPECT_EQ(monitor->Call("GetNbrUsersOnline"), "ok\t1");
  EXPECT_FALSE(ClosedWithin(half, 100));
  for (int fd : {half, huge, garbage}) ::close(fd);
}

TEST_P(MonitorServerGone, APeerThatCallsWithoutReadingIsDroppedWithAllItHeld) {
  const int greedy = RawConnect();
  std::string frames;
  // Creates an object with call id 1 and reads its handle from the reply.
  qn::automation::wire::EncodeCreate(frames, 1, kClsid);
  ASSERT_EQ(::send(greedy, frames.data(), frames.size(), 0), static_cast<ssize_t>(frames.size()));
  uint8_t reply[32];
  // The reply must be exactly 22 bytes; the handle is the 4 bytes at offset 15, in native byte
  // order, and must be non-zero.
  ASSERT_EQ(::recv(greedy, reply, sizeof reply, 0), 22);
  uint32_t handle = 0;
  std::memcpy(&handle, reply + 15, 4);
  ASSERT_NE(handle, 0u);

  // Far more answers than the server keeps for a peer that does not read.
  class NoObjects : public qn::automation::wire::ObjectMarshal {
    void Export(qn::automation::IDispatch*, uint32_t*, bool*) override {}
    bool Import(uint32_t, bool, qn::automation::Ref<qn::automation::IDispatch>*) override { return false; }
  } none;
  frames.clear();
  // Queues 79998 invokes, call ids 2 to 79999, on the handle without reading any answer.
  for (uint32_t call = 2; call < 80000; ++call)
    qn::automation::wire::EncodeInvoke(frames, none, call, handle, 9, 1, 0, {});
  // The 10-second send timeout ends the loop once the server stops reading; any error or timeout
  // breaks out.
  timeval limit{10, 0};
  ::setsockopt(greedy, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < frames.size()) {
    const ssize_t n = ::send(greedy, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Dropped: what was queued before arrives, then the end, well before all answers.
  ::setsockopt(greedy, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t received = 0;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::recv(greedy, buf, sizeof buf, 0)) > 0) received += static_cast<size_t>(n);
  // A local socket closed with some of the peer's bytes still unread ends in a reset
  // rather than an orderly end; either is the end, a time-out is not.
  const int error = n < 0 ? errno : 0;
  EXPECT_TRUE(n == 0 || error == ECONNRESET)
      << "no end after " << received << " bytes: " << std::strerror(error);
  // 79998 answers at 21 bytes each would be 1,679,958 bytes.
  EXPECT_LT(received, 79998u * 21u);  // 21 bytes an answer
  ::close(greedy);

  // After the drop, a new object is served and sees no connections.
  auto monitor = Monitor();
  EXPECT_EQ(monitor->Call("GetNbrConnections"), "ok\t0");
}

// Only file storage runs for this suite, under the name "Access".
INSTANTIATE_TEST_SUITE_P(FileMode, MonitorServerGone, ::testing::Values(StorageMode::Access),
                         [](const auto&) { return std::string("Access"); });

}  // namespace
