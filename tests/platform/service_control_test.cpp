/*
 * Tests a service controller end to end. CreateService writes a service's settings into the
 * registry store, and StartService launches this same test program as the service process. That
 * process picks a helper routine from QN_TEST_SERVICE_HELPER. The helpers run a dispatcher and a
 * control handler that report their states through SetServiceStatus, and they note start arguments
 * and user controls in files under the run directory, which the tests read back. The fixture
 * shortens timeouts for each test. At teardown it kills the process of every installed service and
 * restores 30-second timeouts. Install sets the helper variable, so a test must call it before it
 * starts a service.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "platform/registry_store.h"
#include "support/scoped_root.h"
#include "support/service_helpers.h"

// Passed to posix_spawn so that the sleeping bystander process gets the test's environment.
extern char** environ;

using namespace qn::svc;
using namespace std::chrono_literals;
using qn::test::ScopedRoot;

namespace {

// ---- Helper services: this program, started by the stand-in ----------------

void WriteText(const std::string& file, const std::string& text) {
  // Opens in append mode, so each call adds one newline-terminated line and earlier notes are
  // kept.
  std::ofstream(qn::paths::RunDir() / file, std::ios::app) << text << '\n';
}

// A plain service: runs until stopped, accepts every control, notes its start
// arguments and user controls in files under the run directory.
int PlainService() {
  // The mutex, condition variable and stop flag are shared by the control handler, which sets the
  // flag, and the service body, which waits on it.
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  StatusHandle handle = nullptr;
  ServiceStatus st;
  // Shutdown is not among the accepted controls, which is why the test expects kControlShutdown to
  // be refused.
  st.controlsAccepted = kAcceptStop | kAcceptPauseContinue;
  // Shared by the handler and the service body: it overwrites the one status record and sends all
  // of it through the registered handle.
  auto report = [&](uint32_t state) {
    st.currentState = state;
    SetServiceStatus(handle, st);
  };
  // Each argument is written with a trailing '|'. For example, {"Plain", "-x", "two words"}
  // becomes "Plain|-x|two words|", so an argument that contains a space stays visible as one
  // entry.
  Error e = StartServiceCtrlDispatcher("HelperDispatchName", [&](const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& a : args) joined += a + "|";
    WriteText("args.txt", joined);
    // The handle must be set before report(kRunning) runs, because every status report goes
    // through it.
    handle = RegisterServiceCtrlHandler("HelperDispatchName", [&](uint32_t control) {
      switch (control) {
        // Reports StopPending at once. The service body reports Stopped only after it wakes from
        // the wait below, so the controller sees the two states in that order.
        case kControlStop: {
          report(kStopPending);
          std::lock_guard lock(m);
          stop = true;
          cv.notify_all();
          break;
        }
        case kControlPause: report(kPaused); break;
        case kControlContinue: report(kRunning); break;
        // Changes nothing. The caller still gets back the current state, which is kPaused in the
        // test.
        case kControlInterrogate: break;
        // Any control without its own case lands here and is written as a decimal number. Control
        // 200, for example, becomes the line "200".
        default: WriteText("user.txt", std::to_string(control)); break;
      }
    });
    report(kRunning);
    // The service's own thread stays busy; controls still arrive.
    std::unique_lock lock(m);
    // The predicate covers spurious wakeups and a stop that arrives before the wait begins.
    cv.wait(lock, [&] { return stop; });
    lock.unlock();
    report(kStopped);
    // "lingering": the program outlives its stopped report.
    if (std::string(std::getenv("QN_TEST_SERVICE_HELPER")) == "lingering") std::this_thread::sleep_for(60s);
  });
  // Exit status 3 when the dispatcher cannot connect.
  return e == kOk ? 0 : 3;
}

// Never calls the dispatcher, so StartService must give up after its start timeout.
int NeverConnects() {
  std::this_thread::sleep_for(60s);
  return 0;
}

// Exits before connecting, so StartService reports kProcessAborted.
int EndsAtOnce() { return 0; }

// Registered during static initialisation, before any test starts a process. The "plain" and
// "lingering" modes share one routine, which checks the variable itself.
const bool g_plain = qn::svctest::RegisterHelperMode("plain", PlainService);
const bool g_lingering = qn::svctest::RegisterHelperMode("lingering", PlainService);
const bool g_never = qn::svctest::RegisterHelperMode("never", NeverConnects);
const bool g_ends = qn::svctest::RegisterHelperMode("ends", EndsAtOnce);

// ---- The fixture ------------------------------------------------------------

class ServiceControlTest : public ::testing::Test {
 protected:
  // With 5-second limits a hung start or control fails quickly. The second limit bounds how long
  // ControlService waits for an answer, as the frozen-process test shows.
  void SetUp() override { SetTimeouts(5000ms, 5000ms); }
  void TearDown() override {
    // Kills any helper a failed test left running, clears the mode so the next test starts without
    // one, and restores the default limits.
    for (const auto& name : installed_) qn::svctest::KillServiceProcess(name);
    ::unsetenv("QN_TEST_SERVICE_HELPER");
    SetTimeouts(30000ms, 30000ms);
  }

  // A failing ASSERT_EQ here returns only from Install, not from the test. The mode is set last
  // and applies to every later start, including starts of services installed earlier.
  void Install(const std::string& name, const std::string& mode,
               std::vector<std::string> deps = {}, uint32_t startType = kDemandStart) {
    ServiceConfig c;
    c.name = name;
    c.displayName = name + " display";
    c.imagePath = qn::svctest::SelfImagePath();
    c.startType = startType;
    c.dependencies = std::move(deps);
    ASSERT_EQ(CreateService(c), kOk);
    installed_.push_back(name);
    ::setenv("QN_TEST_SERVICE_HELPER", mode.c_str(), 1);
  }

  // Uses EXPECT rather than ASSERT, so a failed query is recorded and a default status is returned
  // to the caller.
  ServiceStatus Status(const std::string& name) {
    ServiceStatus st;
    EXPECT_EQ(QueryServiceStatus(name, st), kOk);
    return st;
  }

  // Polls the status until it reaches the state or 5 seconds pass.
  bool WaitForState(const std::string& name, uint32_t state) {
    return qn::svctest::WaitUntil([&] { return Status(name).currentState == state; }, 5s);
  }

  // A missing file reads as an empty string.
  std::string ReadRunFile(const std::string& file) {
    std::ifstream in(qn::paths::RunDir() / file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text;
  }

  ScopedRoot root_;
  // Names are recorded so that TearDown can end their processes.
  std::vector<std::string> installed_;
};

TEST_F(ServiceControlTest, DatabaseKeepsTheEntryInTheRegistryStore) {
  ServiceConfig c;
  c.name = "Alpha";
  c.displayName = "Alpha Service";
  // The quotes and the space must reach the store unchanged.
  c.imagePath = "\"/opt/x y/alpha\" -run";
  c.dependencies = {"EventLog", "Beta"};
  ASSERT_EQ(CreateService(c), kOk);
  EXPECT_EQ(CreateService(c), kServiceExists);
  EXPECT_EQ(OpenService("ALPHA"), kOk);  // names ignore case

  auto& store = qn::reg::Store::Default();
  qn::reg::KeyHandle key;
  ASSERT_EQ(store.OpenKey(qn::reg::KeyHandle::Root(qn::reg::Hive::LocalMachine),
                          "SYSTEM\\CurrentControlSet\\Services\\Alpha", key),
            qn::reg::kOk);
  qn::reg::Value v;
  ASSERT_EQ(store.QueryValue(key, "ImagePath", v), qn::reg::kOk);
  EXPECT_EQ(qn::reg::AsString(v), c.imagePath);
  ASSERT_EQ(store.QueryValue(key, "DependOnService", v), qn::reg::kOk);
  EXPECT_EQ(qn::reg::AsMultiString(v), c.dependencies);
  ASSERT_EQ(store.QueryValue(key, "Start", v), qn::reg::kOk);
  // The start type is stored with the DWORD value type.
  EXPECT_EQ(v.type, uint32_t(qn::reg::kDword));

  ServiceConfig back;
  ASSERT_EQ(QueryServiceConfig("alpha", back), kOk);
  EXPECT_EQ(back.displayName, "Alpha Service");
  EXPECT_EQ(back.startType, kDemandStart);
  EXPECT_EQ(back.dependencies, c.dependencies);

  ServiceStatus st;
  ASSERT_EQ(QueryServiceStatus("Alpha", st), kOk);
  EXPECT_EQ(st.currentState, kStopped);
  // Stopping a service that is not running is refused rather than ignored.
  EXPECT_EQ(ControlService("Alpha", kControlStop, st), kServiceNotActive);
  // Asking about a service never started makes nothing.
  EXPECT_FALSE(std::filesystem::exists(qn::paths::RunDir()));

  // After deletion every call reports that the service does not exist, including a second delete
  // and a start.
  EXPECT_EQ(DeleteService("Alpha"), kOk);
  EXPECT_EQ(OpenService("Alpha"), kServiceDoesNotExist);
  EXPECT_EQ(DeleteService("Alpha"), kServiceDoesNotExist);
  EXPECT_EQ(StartService("Alpha"), kServiceDoesNotExist);
  EXPECT_EQ(ControlService("Alpha", kControlStop, st), kServiceDoesNotExist);
}

TEST_F(ServiceControlTest, NamesThatWouldLeaveTheRunDirectoryAreRefused) {
  ServiceConfig c;
  c.imagePath = "/bin/true";
  // Each name is refused: empty, one with a slash, one with a backslash after "..", and ".."
  // alone.
  for (const char* bad : {"", "a/b", "..\\x", ".."}) {
    c.name = bad;
    EXPECT_EQ(CreateService(c), kInvalidName) << bad;
  }
}

TEST_F(ServiceControlTest, EventLogRegistrationsAreNoService) {
  auto& store = qn::reg::Store::Default();
  qn::reg::KeyHandle key;
  // Creates only an event log subkey under Services, with no service settings in it.
  ASSERT_EQ(store.CreateKey(qn::reg::KeyHandle::Root(qn::reg::Hive::LocalMachine),
                            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\X",
                            key),
            qn::reg::kOk);
  EXPECT_EQ(OpenService("EventLog"), kServiceDoesNotExist);
  EXPECT_EQ(DeleteService("EventLog"), kServiceDoesNotExist);
  // The refused delete leaves the subkey in place.
  EXPECT_EQ(store.OpenKey(qn::reg::KeyHandle::Root(qn::reg::Hive::LocalMachine),
                          "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\X", key),
            qn::reg::kOk);
}

TEST_F(ServiceControlTest, StartedServiceTakesControlsWhileItsOwnThreadIsBusy) {
  Install("Plain", "plain");
  // Two arguments, one of them with a space, must arrive as two entries after the service name.
  ASSERT_EQ(StartService("Plain", {"-x", "two words"}), kOk);
  ASSERT_TRUE(WaitForState("Plain", kRunning));
  ServiceStatus st = Status("Plain");
  EXPECT_GT(st.processId, 0);
  // The service runs in its own child process.
  EXPECT_NE(st.processId, ::getpid());
  EXPECT_EQ(StartService("Plain"), kServiceAlreadyRunning);
  // The service name comes first, whatever name the dispatcher used.
  EXPECT_EQ(ReadRunFile("args.txt"), "Plain|-x|two words|\n");

  ASSERT_EQ(ControlService("Plain", kControlPause, st), kOk);
  EXPECT_EQ(st.currentState, kPaused);
  ASSERT_EQ(ControlService("Plain", kControlInterrogate, st), kOk);
  EXPECT_EQ(st.currentState, kPaused);
  ASSERT_EQ(ControlService("Plain", kControlContinue, st), kOk);
  EXPECT_EQ(st.currentState, kRunning);
  // Control 200 reaches the handler's default case. Control 77 is refused before the handler sees
  // it, and 256 is rejected as a bad parameter.
  ASSERT_EQ(ControlService("Plain", 200, st), kOk);
  EXPECT_EQ(ReadRunFile("user.txt"), "200\n");
  EXPECT_EQ(ControlService("Plain", 77, st), kInvalidServiceControl);
  EXPECT_EQ(ControlService("Plain", 256, st), kInvalidParameter);
  // Shutdown was not among the accepted controls.
  EXPECT_EQ(ControlService("Plain", kControlShutdown, st), kInvalidServiceControl);

  // Read before stopping, because a stopped service reports a processId of 0.
  pid_t pid = Status("Plain").processId;
  ASSERT_EQ(ControlService("Plain", kControlStop, st), kOk);
  ASSERT_TRUE(WaitForState("Plain", kStopped));
  // The process exits after its stopped report, so its exit is awaited separately.
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return !qn::svctest::ProcessAlive(pid); }, 5s));
  EXPECT_EQ(ControlService("Plain", kControlStop, st), kServiceNotActive);
  EXPECT_EQ(Status("Plain").processId, 0);
}

TEST_F(ServiceControlTest, KilledServiceReadsStoppedAndStartsAgain) {
  Install("Plain", "plain");
  ASSERT_EQ(StartService("Plain"), kOk);
  ASSERT_TRUE(WaitForState("Plain", kRunning));
  pid_t pid = Status("Plain").processId;
  // The process dies without reporting Stopped, yet the controller must still show it as stopped
  // and let it start again.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState("Plain", kStopped));
  ServiceStatus st;
  EXPECT_EQ(ControlService("Plain", kControlStop, st), kServiceNotActive);

  ASSERT_EQ(StartService("Plain"), kOk);
  ASSERT_TRUE(WaitForState("Plain", kRunning));
  EXPECT_NE(Status("Plain").processId, pid);
  ASSERT_EQ(ControlService("Plain", kControlStop, st), kOk);
}

TEST_F(ServiceControlTest, ProgramThatNeverConnectsTimesOutAndIsEnded) {
  Install("Never", "never");
  // Short limits keep the wait brief. The failed start ends the program and records the timeout as
  // win32ExitCode.
  SetTimeouts(700ms, 700ms);
  EXPECT_EQ(StartService("Never"), kRequestTimeout);
  ServiceStatus st = Status("Never");
  EXPECT_EQ(st.currentState, kStopped);
  EXPECT_EQ(st.win32ExitCode, uint32_t(kRequestTimeout));
}

TEST_F(ServiceControlTest, ProgramThatEndsBeforeConnectingIsReported) {
  Install("Ends", "ends");
  EXPECT_EQ(StartService("Ends"), kProcessAborted);
  EXPECT_EQ(Status("Ends").currentState, kStopped);
}

TEST_F(ServiceControlTest, MissingImageIsReported) {
  ServiceConfig c;
  c.name = "Ghost";
  c.imagePath = (root_.path() / "no-such-program").string();
  ASSERT_EQ(CreateService(c), kOk);
  EXPECT_EQ(StartService("Ghost"), 2);
  EXPECT_EQ(Status("Ghost").currentState, kStopped);
}

TEST_F(ServiceControlTest, DisabledServiceDoesNotStart) {
  // A disabled start type blocks the start before any process is launched.
  Install("Off", "plain", {}, kDisabled);
  EXPECT_EQ(StartService("Off"), kServiceDisabled);
}

TEST_F(ServiceControlTest, DependenciesStartFirst) {
  Install("Base", "plain");
  // EventLog and MSSQLServer are not installed, yet the start still succeeds.
  Install("Top", "plain", {"EventLog", "MSSQLServer", "Base"});
  ASSERT_EQ(StartService("Top"), kOk);
  // Checked without waiting, so Base must already be running when StartService returns for Top.
  EXPECT_EQ(Status("Base").currentState, kRunning);
  ASSERT_TRUE(WaitForState("Top", kRunning));
}

TEST_F(ServiceControlTest, BrokenDependenciesAreRefused) {
  Install("Orphan", "plain", {"NoSuchService"});
  // A dependency on a service that is not installed fails with kServiceDependencyDeleted.
  EXPECT_EQ(StartService("Orphan"), kServiceDependencyDeleted);
  Install("Left", "plain", {"Right"});
  Install("Right", "plain", {"Left"});
  // A two-service cycle is refused, and neither member is left running.
  EXPECT_EQ(StartService("Left"), kCircularDependency);
  EXPECT_EQ(Status("Left").currentState, kStopped);
  EXPECT_EQ(Status("Right").currentState, kStopped);
}

// A process with the service's lock file open that holds no lock on it (a
// program asking for the status), for as long as the test needs it.
pid_t HoldLockFileOpen(const std::string& service) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The open runs in the child before it executes /bin/sleep, so descriptor 5 belongs to the child
  // and not to the test.
  posix_spawn_file_actions_addopen(&actions, 5, ServiceStateFile(service, ".lock").c_str(),
                                   O_RDONLY, 0);
  char sleepPath[] = "/bin/sleep", seconds[] = "60";
  char* argv[] = {sleepPath, seconds, nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Stays -1 unless posix_spawn fills it in.
  return pid;
}

TEST_F(ServiceControlTest, AProgramThatIgnoresItsStopIsEndedByItsLock) {
  Install("Plain", "plain");
  ASSERT_EQ(StartService("Plain"), kOk);
  ASSERT_TRUE(WaitForState("Plain", kRunning));
  const pid_t pid = Status("Plain").processId;
  const pid_t bystander = HoldLockFileOpen("Plain");
  ASSERT_GT(bystander, 0);

  // Frozen: no control is answered.
  ASSERT_TRUE(qn::svctest::FreezeProcess(pid));
  // A 500 ms control limit makes the stop to the frozen process time out quickly.
  SetTimeouts(5000ms, 500ms);
  ServiceStatus st;
  EXPECT_EQ(ControlService("Plain", kControlStop, st), kRequestTimeout);
  EXPECT_EQ(EndServiceProcess("Plain", 5s), kOk);
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return !qn::svctest::ProcessAlive(pid); }, 5s));
  EXPECT_EQ(Status("Plain").currentState, kStopped);
  // Only the lock holder is ended. The bystander, which merely has the file open, survives.
  EXPECT_TRUE(qn::svctest::ProcessAlive(bystander));
  // Calling again when nothing is running still succeeds.
  EXPECT_EQ(EndServiceProcess("Plain", 5s), kOk);

  // Reported stopped and still there: given its grace, then ended.
  ::setenv("QN_TEST_SERVICE_HELPER", "lingering", 1);
  ASSERT_EQ(StartService("Plain"), kOk);
  ASSERT_TRUE(WaitForState("Plain", kRunning));
  const pid_t lingering = Status("Plain").processId;
  ASSERT_EQ(ControlService("Plain", kControlStop, st), kOk);
  ASSERT_TRUE(WaitForState("Plain", kStopped));
  // The lingering process still holds the lock after it reports Stopped.
  EXPECT_TRUE(IsServiceLockHeld("Plain"));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(EndServiceProcess("Plain", 300ms), kOk);
  // EndServiceProcess waits out the full 300 ms grace before it ends the process.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_TRUE(qn::svctest::WaitUntil([&] { return !qn::svctest::ProcessAlive(lingering); }, 5s));
  EXPECT_FALSE(IsServiceLockHeld("Plain"));
  EXPECT_TRUE(qn::svctest::ProcessAlive(bystander));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST_F(ServiceControlTest, OnlyTheProcessHoldingTheLockIsTheService) {
  // In a test run the process was not started as a service.
  EXPECT_FALSE(StartedByServiceControl());
  ::setenv("QN_SCM_SERVICE", "Plain", 1);
  ::setenv("QN_SCM_LOCK_FD", "0", 1);
  EXPECT_FALSE(StartedByServiceControl());
  EXPECT_EQ(StartServiceCtrlDispatcher("Plain", [](const std::vector<std::string>&) {}),
            kFailedServiceControllerConnect);
  EXPECT_EQ(RegisterServiceCtrlHandler("Plain", [](uint32_t) {}), nullptr);
  ::unsetenv("QN_SCM_SERVICE");
  ::unsetenv("QN_SCM_LOCK_FD");
}

}  // namespace
