// "-status" of the real qnsvr32 and qnguard: one line with the service's name
// and its state, whichever state the service reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/service_control.h"
#include "support/scoped_root.h"
#include "support/service_helpers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace svc = qn::svc;

namespace {

// The file the reporting helper reads for the state to report next, one per service name, under
// the current root's run folder.
fs::path WantFile(const std::string& service) { return qn::paths::RunDir() / ("want-" + service); }

// A service that reports whatever state its file asks for (pending states
// included, which take no control), and ends once asked for "stopped".
int ReportAsked() {
  svc::StatusHandle handle = nullptr;
  // Both services run this helper, and args[0] is taken as the service's name, so each reads its
  // own want file.
  const svc::Error e = svc::StartServiceCtrlDispatcher("Any", [&](const std::vector<std::string>& args) {
    handle = svc::RegisterServiceCtrlHandler("Any", [](uint32_t) {});
    svc::ServiceStatus status;
    status.controlsAccepted = svc::kAcceptStop | svc::kAcceptPauseContinue;
    // Starting at 0 means the first nonzero value read is reported; a missing or unreadable file
    // leaves wanted at 0, so nothing is reported.
    uint32_t reported = 0;
    for (;;) {
      uint32_t wanted = 0;
      std::ifstream(WantFile(args[0])) >> wanted;
      // Only a change is reported: the same state written again makes no further SetServiceStatus
      // call.
      if (wanted != 0 && wanted != reported) {
        status.currentState = reported = wanted;
        svc::SetServiceStatus(handle, status);
        // Ending the body after reporting stopped lets the dispatcher return; until then the file
        // is read every 10 ms.
        if (wanted == svc::kStopped) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  // Exit code 3 when the dispatcher itself failed, 0 otherwise.
  return e == svc::kOk ? 0 : 3;
}
const bool g_reporter = qn::svctest::RegisterHelperMode("report-asked", ReportAsked);

qn::svctest::RunResult Status(const char* program) {
  return qn::svctest::RunProgram(
      {fs::canonical(fs::path(QN_BIN_DIR) / program).string(), "-status"}, 30s);
}

TEST(ServiceStatusVerb, PrintsTheNameAndTheStateOfTheService) {
  qn::test::ScopedRoot root;
  struct Program {
    const char* name;
    const char* service;
  };
  const Program programs[] = {{"qnsvr32", "QuillnetServer"}, {"qnguard", "QuillnetGuardian"}};

  // With no service created yet, each program prints not installed and exits 1.
  for (const Program& p : programs) {
    const auto missing = Status(p.name);
    EXPECT_EQ(missing.output, std::string(p.service) + ": not installed\n");
    EXPECT_EQ(missing.exitCode, 1);
  }
  ::setenv("QN_TEST_SERVICE_HELPER", "report-asked", 1);
  for (const Program& p : programs) {
    svc::ServiceConfig config;
    config.name = p.service;
    // Both services use this test's own image, which runs as the report-asked helper.
    config.imagePath = qn::svctest::SelfImagePath();
    ASSERT_EQ(svc::CreateService(config), svc::kOk);
  }

  const std::pair<uint32_t, const char*> states[] = {
      {svc::kStartPending, "start pending"},       {svc::kRunning, "running"},
      {svc::kPausePending, "pause pending"},       {svc::kPaused, "paused"},
      {svc::kContinuePending, "continue pending"}, {svc::kStopPending, "stop pending"},
      {svc::kStopped, "stopped"}};
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const auto stopped = Status(p.name);
    EXPECT_EQ(stopped.output, std::string(p.service) + ": stopped\n");
    EXPECT_EQ(stopped.exitCode, 0);

    // A want file left from an earlier run would be reported as soon as the service starts.
    fs::remove(WantFile(p.service));
    ASSERT_EQ(svc::StartService(p.service), svc::kOk);
    // Stopped comes last because the helper ends once it has reported it.
    for (const auto& [state, text] : states) {
      SCOPED_TRACE(text);
      std::ofstream(WantFile(p.service)) << state << '\n';
      // Waits until the service manager shows the asked state, so -status cannot run before the
      // helper has reported it.
      ASSERT_TRUE(qn::svctest::WaitUntil(
          [&] {
            svc::ServiceStatus st;
            return svc::QueryServiceStatus(p.service, st) == svc::kOk && st.currentState == state;
          },
          10s));
      const auto run = Status(p.name);
      EXPECT_EQ(run.output, std::string(p.service) + ": " + text + "\n");
      EXPECT_EQ(run.exitCode, 0);
    }
  }
  ::unsetenv("QN_TEST_SERVICE_HELPER");
}

}  // namespace
