// The verbs never report what did not happen: a service whose old program
// reported its stop but is still there is not started again, a start that
// meets a stop under way starts the service once that stop is over (a stop
// that meets one waits for it), and a control the service answered with
// another state is a failure with its reason.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/service_verbs.h"
#include "platform/service_control.h"
#include "support/scoped_root.h"
#include "support/service_helpers.h"

using namespace std::chrono_literals;
namespace svc = qn::svc;

namespace {

// Reports its stop when asked, and then stays a minute.
int StaysAfterItsStop() {
  svc::StatusHandle handle = nullptr;
  const svc::Error e = svc::StartServiceCtrlDispatcher("Any", [&](const std::vector<std::string>&) {
    svc::ServiceStatus status;
    status.controlsAccepted = svc::kAcceptStop;
    handle = svc::RegisterServiceCtrlHandler("Any", [&](uint32_t control) {
      if (control != svc::kControlStop) return;
      status.currentState = svc::kStopped;
      svc::SetServiceStatus(handle, status);
    });
    status.currentState = svc::kRunning;
    svc::SetServiceStatus(handle, status);
    std::this_thread::sleep_for(60s);
  });
  return e == svc::kOk ? 0 : 3;
}
const bool g_stays = qn::svctest::RegisterHelperMode("stays-after-stop", StaysAfterItsStop);

TEST(StartVerb, AServiceWhoseOldProgramIsStillThereIsNotReportedStarted) {
  qn::test::ScopedRoot root;
  ::setenv("QN_TEST_SERVICE_HELPER", "stays-after-stop", 1);
  svc::SetTimeouts(1000ms, 5000ms);
  ASSERT_TRUE(InstallService("Staying", "Staying", {}, svc::kDemandStart,
                             qn::svctest::SelfImagePath()));
  ASSERT_TRUE(StartService("Staying"));
  ASSERT_TRUE(StopService("Staying"));
  ASSERT_TRUE(svc::IsServiceLockHeld("Staying"));

  EXPECT_FALSE(StartService("Staying"));
  EXPECT_EQ(LastServiceVerbFailure().error, static_cast<uint32_t>(svc::kServiceAlreadyRunning));
  svc::ServiceStatus status;
  ASSERT_EQ(svc::QueryServiceStatus("Staying", status), svc::kOk);
  EXPECT_EQ(status.currentState, svc::kStopped);

  // Once it has gone, the start works.
  EXPECT_EQ(svc::EndServiceProcess("Staying", 0ms), svc::kOk);
  EXPECT_TRUE(StartService("Staying"));
  EXPECT_TRUE(StopService("Staying"));
  EXPECT_EQ(svc::EndServiceProcess("Staying", 0ms), svc::kOk);
  svc::SetTimeouts(30000ms, 30000ms);
  ::unsetenv("QN_TEST_SERVICE_HELPER");
}

// Takes a while over its stop, and answers a pause by going on running.
int SlowToStopNeverPauses() {
  svc::StatusHandle handle = nullptr;
  std::atomic<bool> stopping{false};
  svc::ServiceStatus status;
  std::mutex mu;
  const auto report = [&](uint32_t state) {
    std::lock_guard lock(mu);
    status.currentState = state;
    status.waitHint = 5000;
    svc::SetServiceStatus(handle, status);
  };
  const svc::Error e = svc::StartServiceCtrlDispatcher("Any", [&](const std::vector<std::string>&) {
    status.controlsAccepted = svc::kAcceptStop | svc::kAcceptPauseContinue;
    handle = svc::RegisterServiceCtrlHandler("Any", [&](uint32_t control) {
      if (control == svc::kControlStop) {
        report(svc::kStopPending);
        stopping = true;
      } else if (control == svc::kControlPause || control == svc::kControlContinue) {
        report(svc::kRunning);
      }
    });
    report(svc::kRunning);
    while (!stopping) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1500ms);
    report(svc::kStopped);
  });
  return e == svc::kOk ? 0 : 3;
}
const bool g_slow = qn::svctest::RegisterHelperMode("slow-stop-never-pauses", SlowToStopNeverPauses);

TEST(StartVerb, AStartOrAStopThatMeetsAStopWaitsForItAndAnUnansweredPauseFails) {
  qn::test::ScopedRoot root;
  ::setenv("QN_TEST_SERVICE_HELPER", "slow-stop-never-pauses", 1);
  ASSERT_TRUE(InstallService("Slow", "Slow", {}, svc::kDemandStart, qn::svctest::SelfImagePath()));
  ASSERT_TRUE(StartService("Slow"));

  EXPECT_FALSE(PauseService("Slow"));
  EXPECT_EQ(LastServiceVerbFailure().error, static_cast<uint32_t>(svc::kServiceCannotAcceptControl));

  svc::ServiceStatus status;
  ASSERT_EQ(svc::ControlService("Slow", svc::kControlStop, status), svc::kOk);
  ASSERT_TRUE(StartService("Slow")) << LastServiceVerbFailure().error;
  ASSERT_EQ(svc::QueryServiceStatus("Slow", status), svc::kOk);
  EXPECT_EQ(status.currentState, svc::kRunning);

  // A stop that meets another under way waits for it like its own.
  ASSERT_EQ(svc::ControlService("Slow", svc::kControlStop, status), svc::kOk);
  EXPECT_TRUE(StopService("Slow")) << LastServiceVerbFailure().error;
  ASSERT_EQ(svc::QueryServiceStatus("Slow", status), svc::kOk);
  EXPECT_EQ(status.currentState, svc::kStopped);
  svc::EndServiceProcess("Slow", 5000ms);
  ::unsetenv("QN_TEST_SERVICE_HELPER");
}

}  // namespace
