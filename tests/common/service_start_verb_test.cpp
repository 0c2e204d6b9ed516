// The start verb never reports a start that did not happen: a service whose
// old program reported its stop but is still there is not started again, and
// the verb says so.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
