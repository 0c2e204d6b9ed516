// The server as a service: qnsvr32's install run and verbs in a private root,
// with the server started and controlled by the service control stand-in.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "common/service_verbs.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"
#include "support/protocol_client.h"
#include "support/scoped_root.h"
#include "support/server_process.h"
#include "support/service_helpers.h"

using namespace std::chrono_literals;
namespace reg = qn::reg;
namespace svc = qn::svc;

namespace {

constexpr const char* kService = "QuillnetServer";
constexpr const char* kNotAService = "The Quillnet NT Server must be started as an NT Service.";

class ServerAsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qn::test::FindFreePort();
    qn::test::WriteRegistry(root_.path().string(),
                            {{"General", {qn::test::DwordLine("Port", port_)}}});
  }
  void TearDown() override { qn::svctest::KillServiceProcess(kService); }

  // Runs the installed program with the single argument `arg`, with a 30 second limit, and hands
  // back its exit code and output. No service state is touched here; all of it comes from what the
  // program itself does.
  qn::svctest::RunResult Verb(const std::string& arg) {
    return qn::svctest::RunProgram({Program(), arg}, 30s);
  }
  static std::string Program() {
    return std::filesystem::canonical(QN_BIN_DIR "/qnsvr32").string();
  }
  // A failed query is recorded as a test failure, but a default-constructed status is still
  // returned, so callers comparing fields fail with a readable difference.
  svc::ServiceStatus Status() {
    svc::ServiceStatus st;
    EXPECT_EQ(svc::QueryServiceStatus(kService, st), svc::kOk);
    return st;
  }
  // Any missing key or missing value yields an empty `reg::Value`. The following `EXPECT_EQ` then
  // fails on the compared text or bytes instead of the test breaking on a bad handle.
  reg::Value Read(reg::Hive hive, const std::string& path, const std::string& name) {
    auto& store = reg::Store::Default();
    reg::KeyHandle key;
    reg::Value v;
    if (store.OpenKey(reg::KeyHandle::Root(hive), path, key) != reg::kOk) return v;
    if (store.QueryValue(key, name, v) != reg::kOk) return reg::Value{};
    return v;
  }
  std::string ReadText(reg::Hive hive, const std::string& path, const std::string& name) {
    return reg::AsString(Read(hive, path, name));
  }
  // The server reports running before its listener is up; clients retry.
  qn::client::ProtocolClient Greeted() {
    qn::client::ProtocolClient client;
    qn::svctest::WaitUntil([&] { return qn::test::IsPortListening(port_); }, 10s);
    EXPECT_TRUE(client.Connect(port_));
    auto answer = client.Hello();
    EXPECT_EQ(answer.value_or(qn::client::Bytes{}), (qn::client::Bytes{1, 0}));
    return client;
  }
  // A request before logon is answered with 0x1302: the connection works.
  void ExpectAnswers(qn::client::ProtocolClient& client, uint16_t id) {
    ASSERT_TRUE(client.Request(id, "NoSuchService", "Item"));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 6);
    EXPECT_EQ(reply->requestId, id);
    EXPECT_EQ(reply->body, (std::vector<uint8_t>{0x02, 0x13}));
  }

  // Each test gets its own root, and `SetUp` writes the chosen port into that root's `General`
  // section. The server started in it therefore listens on `port_` and nowhere shared.
  qn::test::ScopedRoot root_;
  uint16_t port_ = 0;
};

// One `-install` run must leave the service entry, five event sources, three logging sections and
// the automation keys. The test ends by repeating the install to show that a second run still
// exits 0.
TEST_F(ServerAsServiceTest, InstallWritesServiceEventSourcesLoggingAndAutomationEntries) {
  auto run = Verb("-install");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  const std::string serviceKey = "SYSTEM\\CurrentControlSet\\Services\\QuillnetServer";
  EXPECT_EQ(ReadText(reg::Hive::LocalMachine, serviceKey, "ImagePath"), Program());
  EXPECT_EQ(ReadText(reg::Hive::LocalMachine, serviceKey, "DisplayName"), "Quillnet Server");
  svc::ServiceConfig config;
  ASSERT_EQ(svc::QueryServiceConfig(kService, config), svc::kOk);
  EXPECT_EQ(config.startType, svc::kDemandStart);
  EXPECT_EQ(config.serviceType, svc::kOwnProcess);
  // Besides start type, service type and the `EventLog` dependency, the error control value
  // written by install must be 1.
  EXPECT_EQ(config.errorControl, 1u);
  EXPECT_EQ(config.dependencies, std::vector<std::string>{"EventLog"});

  // Each event source name is paired with its message file. The file must be written as an
  // expandable string under `%SystemRoot%\System32`.
  const std::pair<const char*, const char*> sources[] = {
      {"Quillnet Server", "QNSvr32Events.DLL"}, {"QN Svr Guardian", "QNGuardEvents.DLL"},
      {"QN Svr Monitor", "QNSvrMonEvents.DLL"}, {"QN Svr Manager", "QNHost32Events.DLL"},
      {"QN Svr PerfMon", "QNPerfEvents.DLL"}};
  for (const auto& [source, file] : sources) {
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") +
                      source;
    reg::Value message = Read(reg::Hive::LocalMachine, key, "EventMessageFile");
    EXPECT_EQ(message.type, uint32_t(reg::kExpandString)) << source;
    EXPECT_EQ(reg::AsString(message), std::string("%SystemRoot%\\System32\\") + file);
    reg::Value types = Read(reg::Hive::LocalMachine, key, "TypesSupported");
    // `TypesSupported` is checked as raw bytes: the value 7 stored as a four-byte little-endian
    // number.
    EXPECT_EQ(types.data, (std::vector<uint8_t>{7, 0, 0, 0})) << source;
  }

  for (const char* section : {"Logging", "Monitor", "Manager"}) {
    reg::Value logging = Read(reg::Hive::LocalMachine,
                              std::string("SOFTWARE\\Brenlo\\Quillnet Server\\") + section,
                              "Logging");
    EXPECT_EQ(logging.type, uint32_t(reg::kMultiString)) << section;
    auto lines = reg::AsMultiString(logging);
    ASSERT_EQ(lines.size(), 6u) << section;
    EXPECT_EQ(lines[3], "E:EWI;");
    EXPECT_EQ(lines[5], "# F:EWI\"QnSvr32.log\";");
  }

  // The same GUID serves as the APPID key, the `AppID` value under `QNSVR32.EXE`, and the CLSID
  // key name.
  const std::string appId = "{7DFB3D26-47E3-11CF-B5E0-00001D13DB37}";
  EXPECT_EQ(ReadText(reg::Hive::ClassesRoot, "APPID\\" + appId, ""), "QuillnetServer.Monitor");
  EXPECT_EQ(ReadText(reg::Hive::ClassesRoot, "APPID\\" + appId, "LocalService"), kService);
  EXPECT_EQ(ReadText(reg::Hive::LocalMachine, "SOFTWARE\\Classes\\AppID\\QNSVR32.EXE", ""),
            "QuillnetServer.Monitor");
  EXPECT_EQ(ReadText(reg::Hive::LocalMachine, "SOFTWARE\\Classes\\AppID\\QNSVR32.EXE", "AppID"),
            appId);
  EXPECT_EQ(ReadText(reg::Hive::ClassesRoot, "CLSID\\" + appId, "AppID"), appId);
  // HKEY_CLASSES_ROOT is SOFTWARE\Classes of the machine.
  EXPECT_EQ(ReadText(reg::Hive::LocalMachine, "SOFTWARE\\Classes\\CLSID\\" + appId, "AppID"),
            appId);

  // A second install keeps the entry (the service exists) and still ends.
  EXPECT_EQ(Verb("/install").exitCode, 0);
}

// A bare word without `-` or `/` is not a verb: the program runs as a server outside service
// control, prints the refusal, and creates no service. With the switch, trailing letters are still
// taken as install, so `/installx` creates the service.
TEST_F(ServerAsServiceTest, InstallNeedsTheSwitchButNotTheEndOfTheWord) {
  auto run = Verb("install");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find(kNotAService), std::string::npos) << run.output;
  EXPECT_EQ(svc::OpenService(kService), svc::kServiceDoesNotExist);

  EXPECT_EQ(Verb("/installx").exitCode, 0);
  EXPECT_EQ(svc::OpenService(kService), svc::kOk);
}

TEST_F(ServerAsServiceTest, OutsideTheServiceControlTheServerDoesNotRun) {
  auto run = Verb("-SA");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find(kNotAService), std::string::npos) << run.output;
  EXPECT_FALSE(qn::test::IsPortListening(port_));
}

// `-Embedding` also ends nonzero without listening, but unlike other non-verbs it prints no
// refusal message.
TEST_F(ServerAsServiceTest, AnAutomationStartEndsAtOnce) {
  auto run = Verb("-Embedding");
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(run.output.find(kNotAService), std::string::npos) << run.output;
  EXPECT_FALSE(qn::test::IsPortListening(port_));
}

// Covers install, start, pause, continue, status, stop and uninstall against one server process.
// The connection `existing` is kept open throughout to show which verbs affect connections already
// made.
TEST_F(ServerAsServiceTest, VerbsRunTheServerThroughItsLife) {
  ASSERT_EQ(Verb("-install").exitCode, 0);
  auto startBegin = std::chrono::steady_clock::now();
  auto started = Verb("-start");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  auto startTook = std::chrono::steady_clock::now() - startBegin;
  svc::ServiceStatus st = Status();
  ASSERT_EQ(st.currentState, svc::kRunning);
  EXPECT_EQ(st.controlsAccepted, 7u);
  pid_t pid = st.processId;
  ASSERT_GT(pid, 0);

  auto existing = Greeted();
  ExpectAnswers(existing, 1);

  // Not verbs: the capitals run the program, which is no service and ends.
  auto capitals = Verb("-STOP");
  EXPECT_NE(capitals.output.find(kNotAService), std::string::npos) << capitals.output;
  EXPECT_EQ(Status().currentState, svc::kRunning);

  ASSERT_EQ(Verb("-pause").exitCode, 0);
  EXPECT_EQ(Status().currentState, svc::kPaused);
  {
    qn::client::ProtocolClient refused;
    ASSERT_TRUE(refused.Connect(port_));
    EXPECT_TRUE(refused.WaitClosed(5000));
  }
  ExpectAnswers(existing, 2);

  ASSERT_EQ(Verb("-continue").exitCode, 0);
  EXPECT_EQ(Status().currentState, svc::kRunning);
  auto later = Greeted();
  ExpectAnswers(later, 3);

  // `-status` must leave both the state and the process id unchanged.
  ASSERT_EQ(Verb("-status").exitCode, 0);
  EXPECT_EQ(Status().currentState, svc::kRunning);
  EXPECT_EQ(Status().processId, pid);

  // Only `-stop` is held to a bound (under 8s). The printed durations are for information and are
  // never asserted.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Verb("-stop").exitCode, 0);
  auto took = std::chrono::steady_clock::now() - begin;
  // Stopped is reported only once the listener is closed.
  EXPECT_FALSE(qn::test::IsPortListening(port_));
  EXPECT_EQ(Status().currentState, svc::kStopped);
  EXPECT_LT(took, 8s);
  std::printf("-start took %lld ms, -stop %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(startTook).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // After `-stop` returns, the process must also exit within 10s and the old connection must be
  // closed.
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return !qn::svctest::ProcessAlive(pid); }, 10s));
  EXPECT_TRUE(existing.WaitClosed(5000));

  ASSERT_EQ(Verb("-uninstall").exitCode, 0);
  EXPECT_EQ(svc::OpenService(kService), svc::kServiceDoesNotExist);
}

// A server killed with SIGKILL is seen as stopped by status queries without any stop verb being
// sent. `-startif` then starts a new process with a different pid.
TEST_F(ServerAsServiceTest, KilledServerReadsStoppedAndStartsAgain) {
  ASSERT_EQ(Verb("-install").exitCode, 0);
  ASSERT_EQ(Verb("-start").exitCode, 0);
  pid_t pid = Status().processId;
  ASSERT_GT(pid, 0);
  // Ensures the first server was listening before it is killed. The returned client is discarded,
  // so its connection closes at once.
  Greeted();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(qn::svctest::WaitUntil(
      [&] { return Status().currentState == svc::kStopped; }, 10s));

  ASSERT_EQ(Verb("-startif").exitCode, 0);
  EXPECT_EQ(Status().currentState, svc::kRunning);
  EXPECT_NE(Status().processId, pid);
  auto client = Greeted();
  ExpectAnswers(client, 1);
  ASSERT_EQ(Verb("-stop").exitCode, 0);
  EXPECT_EQ(Status().currentState, svc::kStopped);
}

// A socket on the port the server wants, as another program could hold it.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The same bind failure must be reported both ways. Standalone (`-sa`) the server exits with 1 and
// the reason on stderr. Through the service control, `-start` fails showing error 1066 with
// `EADDRINUSE` as the service-specific code, and the status keeps those two codes.
TEST_F(ServerAsServiceTest, ATakenPortEndsTheStartWithTheReasonStandAloneAndAsAService) {
  PortHolder holder(port_);
  ASSERT_TRUE(holder.ok());
  const std::string reason = "cannot listen for clients on TCP port " + std::to_string(port_) +
                             ": Address already in use";

  qn::test::ServerProcess alone;
  ASSERT_TRUE(alone.Start("qnsvr32", {"-sa"}, root_.path().string(), 0));
  EXPECT_EQ(alone.Wait(15000), 1);
  EXPECT_NE(alone.StderrText().find(reason), std::string::npos) << alone.StderrText();

  ASSERT_EQ(Verb("-install").exitCode, 0);
  auto started = Verb("-start");
  EXPECT_NE(started.exitCode, 0);
  EXPECT_NE(started.output.find("-start failed"), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("(error 1066, service-specific error " +
                                std::to_string(EADDRINUSE) + ")"),
            std::string::npos)
      << started.output;
  EXPECT_NE(started.output.find(reason), std::string::npos) << started.output;
  svc::ServiceStatus st = Status();
  EXPECT_EQ(st.currentState, svc::kStopped);
  EXPECT_EQ(st.win32ExitCode, static_cast<uint32_t>(svc::kServiceSpecificError));
  EXPECT_EQ(st.serviceSpecificExitCode, static_cast<uint32_t>(EADDRINUSE));
  // What the service wrote may name members: its log is the owner's only.
  struct stat log {};
  // The log path lies inside the private root, and only the permission bits `st_mode & 0777` are
  // compared with 0600.
  ASSERT_EQ(::stat((root_.path() / "run/quillnet/quillnetserver.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);

  // Once the port is freed, a second `-start` succeeds and the port is already listening when it
  // returns, with no wait between the two.
  holder.Release();
  auto again = Verb("-start");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  // Running is reported once clients can connect.
  EXPECT_TRUE(qn::test::IsPortListening(port_));
  ASSERT_EQ(Verb("-stop").exitCode, 0);
}

// A server that holds its lock but answers no control (frozen here) has not
// stopped or paused: the verb says why and ends with 1. The verbs run in
// this process, where the stand-in's wait for an answer can be shortened.
TEST_F(ServerAsServiceTest, AVerbTheServerDoesNotAnswerFailsWithTheReason) {
  ASSERT_EQ(Verb("-install").exitCode, 0);
  ASSERT_EQ(Verb("-start").exitCode, 0);
  const pid_t pid = Status().processId;
  ASSERT_TRUE(qn::svctest::FreezeProcess(pid));
  svc::SetTimeouts(30s, 1s);
  for (const char* verb : {"-stop", "-pause"}) {
    int exitCode = -1;
    testing::internal::CaptureStderr();
    // The verb is run in this process, and the call returns true with the exit code stored through
    // the pointer.
    EXPECT_TRUE(ProcessServiceCommand(kService, verb, &exitCode));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kService) + ": " + verb +
                  " failed: The service did not respond to the start or control request in a timely "
                  "fashion. (error 1053)\n");
    EXPECT_EQ(exitCode, 1) << verb;
  }
  svc::SetTimeouts(30s, 30s);
  EXPECT_EQ(Status().currentState, svc::kRunning);
  // A verb that waits for the answer still ends by SIGTERM (or Ctrl-C).
  const auto asking = [](const qn::test::ServerProcess& verb) {
    return [&verb] {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(verb.pid()) + "/fd", ec))
        if (std::filesystem::read_symlink(fd, ec).string().starts_with("socket:")) return true;
      return false;
    };
  };
  qn::test::ServerProcess waiting;
  ASSERT_TRUE(waiting.Start("qnsvr32", {"-stop"}, root_.path().string(), 0));
  ASSERT_TRUE(qn::svctest::WaitUntil(asking(waiting), 20s));
  // A process ended by a signal reports 128 plus the signal number, for example 128 + 15 = 143 for
  // SIGTERM.
  EXPECT_EQ(waiting.Stop(SIGTERM), 128 + SIGTERM);

  // Thawed, it takes the stops it was sent: the verbs still waiting end with
  // 0 whichever of them stopped it (the others meet the stop under way or
  // the channel closing); a stop of a stopped server is done.
  std::vector<std::unique_ptr<qn::test::ServerProcess>> stops;
  // Four stops are queued while the server is frozen, each confirmed connected before the next
  // starts. After the thaw, every one must exit 0 with empty stderr.
  for (int i = 0; i < 4; ++i) {
    stops.push_back(std::make_unique<qn::test::ServerProcess>());
    ASSERT_TRUE(stops.back()->Start("qnsvr32", {"-stop"}, root_.path().string(), 0));
    ASSERT_TRUE(qn::svctest::WaitUntil(asking(*stops.back()), 20s));
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  for (auto& stop : stops) {
    EXPECT_EQ(stop->Wait(25000), 0);
    EXPECT_EQ(stop->StderrText(), "");
  }
  // Stopping an already stopped server succeeds silently, checked twice.
  for (int i = 0; i < 2; ++i) {
    auto run = Verb("-stop");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "");
  }
  EXPECT_EQ(Status().currentState, svc::kStopped);
}

// Stops asked for together (an operator and the guardian, or a stop sent
// while a frozen server thaws): one stops the server, the others meet the
// stop under way or the channel closing, and each waits for the stop and
// ends with 0 and no word.
TEST_F(ServerAsServiceTest, StopsThatMeetAStopUnderWayWaitForItAndSucceed) {
  // Eight concurrent `-stop` runs race each other in each of five rounds, and every one must exit
  // 0 with no output. The verb ends in the stopped state, so the next round's `-install` and
  // `-start` begin again from scratch.
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(Verb("-install").exitCode, 0);
    ASSERT_EQ(Verb("-start").exitCode, 0);
    std::vector<std::future<qn::svctest::RunResult>> stops;
    for (int i = 0; i < 8; ++i)
      stops.push_back(std::async(std::launch::async, [this] { return Verb("-stop"); }));
    for (auto& stop : stops) {
      auto run = stop.get();
      EXPECT_EQ(run.exitCode, 0) << "round " << round << ": " << run.output;
      EXPECT_EQ(run.output, "") << "round " << round;
    }
    EXPECT_EQ(Status().currentState, svc::kStopped);
  }
}

TEST_F(ServerAsServiceTest, AnAccountTheServiceControlRefusesIsToldSoAndChangesNothing) {
  // Switching to another account with `runuser` needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "running a verb as another account needs root";
  ASSERT_EQ(Verb("-install").exitCode, 0);
  ASSERT_EQ(Verb("-start").exitCode, 0);
  const pid_t pid = Status().processId;
  // The program where the other account may run it; the installation stays
  // the owner's (the root directory may be walked, not its files read).
  char dir[] = "/tmp/qn-verb-XXXXXX";
  // `mkdtemp` rewrites the XXXXXX suffix in place, which is why `dir` is a writable array rather
  // than a string literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string program = std::string(dir) + "/qnsvr32";
  std::filesystem::copy_file(Program(), program);
  ::chmod(dir, 0755);
  ::chmod(program.c_str(), 0755);
  ::chmod(root_.path().c_str(), 0755);
  // Each of `-stop`, `-status` and `-pause` run as `nobody` must exit 1 with "Access is denied.
  // (error 5)". The service keeps running with the same pid.
  for (const char* verb : {"-stop", "-status", "-pause"}) {
    auto run = qn::svctest::RunProgram({"/usr/sbin/runuser", "-u", "nobody", "--", program, verb},
                                       30s);
    EXPECT_EQ(run.exitCode, 1) << verb << ": " << run.output;
    EXPECT_NE(run.output.find("Access is denied. (error 5)"), std::string::npos)
        << verb << ": " << run.output;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Status().currentState, svc::kRunning);
  EXPECT_EQ(Status().processId, pid);
  ASSERT_EQ(Verb("-stop").exitCode, 0);
}

}  // namespace
