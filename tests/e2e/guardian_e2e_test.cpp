// The real qnguard in a private root: its install run, its verbs, the command
// lines on which it refuses to run, and as a service or stand-alone starting
// a stopped qnsvr32 and ending on request wherever its watchdog is.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/registry.h"
#include "common/service_state.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"
#include "support/scoped_root.h"
#include "support/server_process.h"
#include "support/server_service.h"
#include "support/service_helpers.h"

using namespace std::chrono_literals;
namespace reg = qn::reg;
namespace svc = qn::svc;

namespace {

// Service name used both for the service-control queries and for the guardian's own verbs; the
// fixture's TearDown kills whatever process runs under it.
constexpr const char* kGuardian = "QuillnetGuardian";
constexpr const char* kGuardianKey = "SOFTWARE\\Brenlo\\Quillnet Server\\Guardian";
constexpr const char* kNotAService = "The Quillnet NT Guardian must be started as an NT Service.";

std::string Program() { return std::filesystem::canonical(QN_BIN_DIR "/qnguard").string(); }

qn::svctest::RunResult Guardian(const std::string& arg) {
  if (arg.empty()) return qn::svctest::RunProgram({Program()}, 30s);
  return qn::svctest::RunProgram({Program(), arg}, 30s);
}

// Reads the raw stored value, so type and bytes can be checked exactly; if the key cannot be
// opened or the value is absent, the returned Value stays default-constructed and the comparisons
// fail.
reg::Value GuardianValue(const std::string& name) {
  auto& store = reg::Store::Default();
  reg::KeyHandle key;
  reg::Value value;
  if (store.OpenKey(reg::KeyHandle::Root(reg::Hive::LocalMachine), kGuardianKey, key) == reg::kOk)
    store.QueryValue(key, name, value);
  return value;
}

// Writes through the same registry wrapper the server uses, in its "Guardian" section, so the
// value lands under kGuardianKey.
void SetGuardianNumber(const std::string& name, uint32_t number) {
  CQuillnetRegistry registry;
  ASSERT_TRUE(registry.WriteDWORD("Guardian", name, number));
}

TEST(GuardianInstall, WritesMissingSettingsLoggingAndAnAutomaticService) {
  qn::test::ScopedRoot root;
  // Preset before the install so the install run can be seen to keep an existing number.
  SetGuardianNumber("SecCheckInterval", 7);
  const auto run = Guardian("-install");
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // The operator's number stays; the missing one gets its default.
  EXPECT_EQ(GuardianValue("SecCheckInterval").data, (std::vector<uint8_t>{7, 0, 0, 0}));
  // A DWORD stored little-endian: {0x2C, 1, 0, 0} is 0x012C, i.e. 300 s, the same default the
  // start line reports later.
  const reg::Value delay = GuardianValue("SecDelayBeforeCheck");
  EXPECT_EQ(delay.type, uint32_t(reg::kDword));
  EXPECT_EQ(delay.data, (std::vector<uint8_t>{0x2C, 1, 0, 0}));
  // The logging value is written as a multi-string whose comment lines document the destination
  // syntax; only "E:EWI;" is active.
  const reg::Value logging = GuardianValue("Logging");
  EXPECT_EQ(logging.type, uint32_t(reg::kMultiString));
  EXPECT_EQ(reg::AsMultiString(logging),
            (std::vector<std::string>{"# Configure desired logging destinations below.",
                                      "# Destinations are E and F.", "# Levels are E, W, I.",
                                      "E:EWI;",
                                      "# Uncomment the following line to enable file logging.",
                                      "# F:EWI\"QnSvr32.log\";"}));

  // The service is registered for automatic start, running as LocalSystem and depending on the
  // event log.
  svc::ServiceConfig config;
  ASSERT_EQ(svc::QueryServiceConfig(kGuardian, config), svc::kOk);
  EXPECT_EQ(config.displayName, "Quillnet Guardian");
  EXPECT_EQ(config.startType, svc::kAutoStart);
  EXPECT_EQ(config.imagePath, Program());
  EXPECT_EQ(config.dependencies, std::vector<std::string>{"EventLog"});
  EXPECT_EQ(config.account, "LocalSystem");

  // Seven characters are compared; the one-database mode adds its server.
  ASSERT_EQ(Guardian("-uninstall").exitCode, 0);
  // The MSSQL type is what adds the database server to the dependencies on the next install.
  CQuillnetRegistry().WriteString("General", "ODBCType", "MSSQL");
  // The slash prefix and the extra characters after the seventh are still taken as the install
  // verb.
  ASSERT_EQ(Guardian("/installation").exitCode, 0);
  ASSERT_EQ(svc::QueryServiceConfig(kGuardian, config), svc::kOk);
  EXPECT_EQ(config.dependencies, (std::vector<std::string>{"EventLog", "MSSQLServer"}));
  // A second install over an existing key again leaves the operator's 7 alone.
  EXPECT_EQ(GuardianValue("SecCheckInterval").data, (std::vector<uint8_t>{7, 0, 0, 0}));
}

TEST(GuardianInstall, ARegistryThatCannotBeWrittenIsReportedAndInstallsNothing) {
  qn::test::ScopedRoot root;
  // The registry file is made to exist with text that is not in the export format, so the store
  // reports it as corrupt (error 1009).
  std::filesystem::create_directories(root.RegistryFile().parent_path());
  // Not in the export format: never overwritten.
  std::ofstream(root.RegistryFile()) << "settings the operator mistyped\n";
  const auto run = Guardian("-install");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("The guardian's settings cannot be written to the registry: The "
                            "configuration registry database is corrupt. (error 1009)"),
            std::string::npos)
      << run.output;
  // A failed settings write must stop the run before any service is created.
  EXPECT_NE(svc::OpenService(kGuardian), svc::kOk);
}

TEST(GuardianGiveUp, AServerThatCannotStartEndsTheGuardianWithCode3) {
  qn::test::ScopedRoot root;
  svc::ServiceConfig server;
  server.name = "QuillnetServer";
  // Starting this image fails with error 2, which the guardian reports through the same error text
  // as the service verbs.
  server.imagePath = "/nonexistent/qnsvr32";
  ASSERT_EQ(svc::CreateService(server), svc::kOk);
  ASSERT_EQ(Guardian("-install").exitCode, 0);

  // Three starts fail at once: the server is "stopped" and the guardian ends.
  const auto alone = Guardian("-sa");
  EXPECT_EQ(alone.exitCode, 3) << alone.output;
  EXPECT_NE(alone.output.find("QuillnetServer failed 3 times"), std::string::npos) << alone.output;
  // Each failed start says why, as the service verbs do.
  const std::string why = "QuillnetServer could not be started: " +
                          svc::ErrorText(2) + " (error 2)";
  // Counts non-overlapping occurrences by resuming the search one past each hit; three starts must
  // give exactly three reasons.
  size_t reasons = 0;
  for (size_t at = alone.output.find(why); at != std::string::npos; at = alone.output.find(why, at + 1))
    ++reasons;
  EXPECT_EQ(reasons, 3u) << alone.output;

  // As a service: stopped with its own code.
  Guardian("-start");
  // State 1 is stopped (4 running, 7 paused, as in the service-control standard).
  EXPECT_TRUE(qn::svctest::WaitUntil([] { return GetServiceState(kGuardian) == 1; }, 20s));
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryServiceStatus(kGuardian, st), svc::kOk);
  // Ending as a service reports its code 3 through the service-specific exit code rather than a
  // Win32 error.
  EXPECT_EQ(st.win32ExitCode, static_cast<uint32_t>(svc::kServiceSpecificError));
  EXPECT_EQ(st.serviceSpecificExitCode, 3u);
  // The guardian may linger after reporting stopped; killing it keeps the next test's root free.
  qn::svctest::KillServiceProcess(kGuardian);
}

class GuardianRunTest : public ::testing::Test {
 protected:
  // Every run test begins with the server installed but stopped and the guardian installed with
  // 1-second timings, so the watchdog acts within seconds.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Install(&error)) << error;
    const auto run = Guardian("-install");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    SetGuardianNumber("SecCheckInterval", 1);
    SetGuardianNumber("SecDelayBeforeCheck", 1);
  }
  // Runs whether or not a test started the guardian, so a failing test cannot leave it running.
  void TearDown() override { qn::svctest::KillServiceProcess(kGuardian); }

  qn::test::ServerService server_;
};

TEST_F(GuardianRunTest, CommandLinesThatAreNoServiceStartNothing) {
  // Each entry is passed as a single argument: case matters, the dash is required, and "-sa -x" is
  // one word, not two.
  for (const char* arg : {"", "-SA", "-STOP", "sa", "-sa -x"}) {
    const auto run = Guardian(arg);
    EXPECT_EQ(run.exitCode, 1) << arg;
    EXPECT_NE(run.output.find(kNotAService), std::string::npos) << arg << ": " << run.output;
  }
  // Refused command lines must not start the server nor leave the guardian running.
  EXPECT_EQ(GetServiceState("QuillnetServer"), 1u);
  EXPECT_EQ(GetServiceState(kGuardian), 1u);
}

TEST_F(GuardianRunTest, StandAloneItStartsAStoppedServerAndEndsOnSigterm) {
  qn::test::ServerProcess guardian;
  // Port 0 because the guardian listens on nothing; the install root gives it the private
  // registry.
  ASSERT_TRUE(guardian.Start("qnguard", {"-sa"}, qn::test::MemberInstall::Root().string(), 0));
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return server_.Greets(1000); }, 30s));
  EXPECT_EQ(guardian.Stop(SIGTERM, 5000), 0) << guardian.StderrText();
  // Ending the guardian leaves the server it started running (state 4).
  EXPECT_EQ(GetServiceState("QuillnetServer"), 4u);
}

// Settings as an operator may have typed them: the start line says what the
// guardian uses, a value of the wrong type counts as missing, and a value it
// did not take or one that leaves it idle for more than a day is named.
TEST_F(GuardianRunTest, ItsStartLineSaysWhatItUsesAndWarnsOfWhatItDidNotTake) {
  // The server is already running, so each guardian run only reads its settings and probes.
  ASSERT_TRUE(server_.Start());
  // One character over the 99-character limit the guardian accepts for KickOffApp.
  const std::string tooLong(100, 'x');
  struct Case {
    std::vector<reg::Value> values;
    std::vector<std::string> lines;
  };
  // Worked cases: 0 is raised to 1 s; 86401 is one day plus a second and triggers the idle
  // warning; 4294967295, the largest DWORD, is used as given but warned of; the newline in "\n60"
  // prints as "?".
  const Case cases[] = {
      {{reg::MakeDword("SecCheckInterval", 120), reg::MakeDword("SecDelayBeforeCheck", 300)},
       {"Watching QuillnetServer: a probe every 120 s (SecCheckInterval), 300 s of quiet before the "
        "first probe and after a restart (SecDelayBeforeCheck), no command before a restart "
        "(KickOffApp)."}},
      // Four bytes each: once read as 6,513,249 s.
      {{reg::MakeString("SecDelayBeforeCheck", "abc"),
        reg::MakeBinary("SecCheckInterval", {0x10, 0, 0, 0}), reg::MakeString("KickOffApp", "/bin/true")},
       {"Watching QuillnetServer: a probe every 120 s (SecCheckInterval), 300 s of quiet before the "
        "first probe and after a restart (SecDelayBeforeCheck), the command \"/bin/true\" before a "
        "restart (KickOffApp).",
        "Warning: SecCheckInterval is not a DWORD but binary data (hex:10,00,00,00); the default "
        "120 s is used.",
        "Warning: SecDelayBeforeCheck is not a DWORD but a string (\"abc\"); the default 300 s is "
        "used."}},
      {{reg::MakeDword("SecCheckInterval", 86401), reg::MakeDword("SecDelayBeforeCheck", 4294967295u),
        reg::MakeDword("KickOffApp", 5)},
       {"Watching QuillnetServer: a probe every 86401 s (SecCheckInterval), 4294967295 s of quiet "
        "before the first probe and after a restart (SecDelayBeforeCheck), no command before a "
        "restart (KickOffApp).",
        "Warning: KickOffApp is not a string but a DWORD (5); no command is run before a restart.",
        "Warning: SecCheckInterval is 86401 s, more than a day: the watchdog stays idle that long, "
        "and a server that dies meanwhile stays down.",
        "Warning: SecDelayBeforeCheck is 4294967295 s, more than a day: the watchdog stays idle that "
        "long, and a server that dies meanwhile stays down."}},
      {{reg::MakeDword("SecCheckInterval", 0), reg::MakeExpandString("SecDelayBeforeCheck", "\n60"),
        reg::MakeString("KickOffApp", tooLong)},
       {"Watching QuillnetServer: a probe every 1 s (SecCheckInterval), 300 s of quiet before the "
        "first probe and after a restart (SecDelayBeforeCheck), no command before a restart "
        "(KickOffApp).",
        "Warning: SecDelayBeforeCheck is not a DWORD but an expandable string (\"?60\"); the default "
        "300 s is used.",
        "Warning: KickOffApp is longer than 99 characters; no command is run before a restart."}},
  };
  auto& store = reg::Store::Default();
  for (const Case& c : cases) {
    reg::KeyHandle key;
    // ReplaceValues clears what the previous case wrote, so each run sees only its own values.
    ASSERT_EQ(store.CreateKey(reg::KeyHandle::Root(reg::Hive::LocalMachine), kGuardianKey, key), reg::kOk);
    ASSERT_EQ(store.ReplaceValues(key, c.values), reg::kOk);
    qn::test::ServerProcess guardian;
    ASSERT_TRUE(guardian.Start("qnguard", {"-sa"}, qn::test::MemberInstall::Root().string(), 0));
    // Keeps just the stderr lines that name one of the three settings, in the order written.
    auto settingsLines = [&] {
      std::vector<std::string> lines;
      std::istringstream text(guardian.StderrText());
      for (std::string line; std::getline(text, line);)
        if (line.find("SecCheckInterval") != std::string::npos || line.find("SecDelayBeforeCheck") != std::string::npos ||
            line.find("KickOffApp") != std::string::npos)
          lines.push_back(line);
      return lines;
    };
    // Waits for at least the expected count, then compares after the stop so no late line is
    // missed or extra.
    EXPECT_TRUE(qn::svctest::WaitUntil([&] { return settingsLines().size() >= c.lines.size(); }, 30s))
        << guardian.StderrText();
    EXPECT_EQ(guardian.Stop(SIGTERM, 10000), 0) << guardian.StderrText();
    EXPECT_EQ(settingsLines(), c.lines);
  }
  // Running the guardian four times must not have disturbed the running server.
  EXPECT_TRUE(server_.Greets());
}

TEST_F(GuardianRunTest, AsAServiceItStartsTheServerAndAStopEndsItEvenDuringAHungCall) {
  const auto started = std::chrono::steady_clock::now();
  const auto run = Guardian("-start");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return server_.Greets(1000); }, 30s));
  EXPECT_EQ(Guardian("-status").exitCode, 0);
  ASSERT_EQ(Guardian("-pause").exitCode, 0);
  EXPECT_EQ(GetServiceState(kGuardian), 7u);
  ASSERT_EQ(Guardian("-continue").exitCode, 0);
  EXPECT_EQ(GetServiceState(kGuardian), 4u);
  svc::ServiceStatus guardian;
  ASSERT_EQ(svc::QueryServiceStatus(kGuardian, guardian), svc::kOk);
  EXPECT_EQ(guardian.controlsAccepted, 7u);

  // The first probe goes out 1 + 30 s after the start; then the server
  // freezes and the next probe waits for it.
  std::this_thread::sleep_until(started + 40s);
  const pid_t server = server_.Pid();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(qn::svctest::FreezeProcess(server));
  // Gives the next probe time to be sent and hang on the frozen server.
  std::this_thread::sleep_for(2s);
  const auto stopBegin = std::chrono::steady_clock::now();
  const auto stopped = Guardian("-stop");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  // The stop must finish, releasing the service lock, within 5 s even though a probe call is still
  // waiting.
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return !svc::IsServiceLockHeld(kGuardian); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopBegin, 5s);
  EXPECT_EQ(GetServiceState(kGuardian), 1u);

  // The server is left as it was.
  ::kill(server, SIGCONT);
  // The same pid shows the guardian neither killed nor replaced the frozen server while stopping.
  EXPECT_EQ(server_.Pid(), server);
  EXPECT_TRUE(server_.Greets());
}

TEST_F(GuardianRunTest, InTheOneDatabaseModeItWaitsForTheDatabaseServerWhileStartPending) {
  ASSERT_TRUE(server_.Start());
  CQuillnetRegistry().WriteString("General", "ODBCType", "MSSQL");
  const auto begin = std::chrono::steady_clock::now();
  qn::svctest::RunResult run;
  // The 90 s limit exceeds the wait the guardian makes while start-pending, so RunProgram does not
  // cut it off.
  std::thread starter([&] { run = qn::svctest::RunProgram({Program(), "-start"}, 90s); });
  // Connected at once, then start-pending with its check point moving, which
  // keeps the service control from giving the start up.
  std::vector<uint32_t> checkPoints;
  // Polls for 20 s at 200 ms, recording each new check point seen while start-pending.
  while (std::chrono::steady_clock::now() - begin < 20s) {
    svc::ServiceStatus st;
    if (svc::QueryServiceStatus(kGuardian, st) == svc::kOk && st.currentState == svc::kStartPending &&
        (checkPoints.empty() || checkPoints.back() != st.checkPoint))
      checkPoints.push_back(st.checkPoint);
    std::this_thread::sleep_for(200ms);
  }
  starter.join();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The start took at least 30 s, i.e. it waited for the database server before reporting running.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_GE(checkPoints.size(), 4u);
  // Since repeated values are skipped, a sorted list means the check point only advanced.
  EXPECT_TRUE(std::is_sorted(checkPoints.begin(), checkPoints.end()));
  EXPECT_EQ(GetServiceState(kGuardian), 4u);
  EXPECT_EQ(Guardian("-stop").exitCode, 0);
}

}  // namespace
