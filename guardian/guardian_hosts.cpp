/*
 * Adapts service control, the monitor's automation interface, launching of the kick-off command
 * and logging to the guardian's abstractions. CServiceClock multiplies real steady time by a
 * divisor of at least 1, so the guardian's time runs that many times faster. Every real wait here
 * passes its duration through ToReal and watches the service's stop flag, so a stop request cuts
 * waits and launches short.
 */
#include "guardian/guardian_hosts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/message_box.h"
#include "common/service_state.h"
#include "common/service_verbs.h"
#include "platform/process_start.h"
#include "platform/service_control.h"

namespace guardian {

namespace automation = qn::automation;
using SteadyClock = std::chrono::steady_clock;

// ---- Clock ------------------------------------------------------------------

CServiceClock::CServiceClock(CNTService& service, int divisor)
    : m_service(service), m_divisor(std::max(divisor, 1)) {}

TimePoint CServiceClock::Now() {
  const auto real = std::chrono::duration_cast<Duration>(SteadyClock::now().time_since_epoch());
  // With divisor 10, one real second reads as ten.
  return TimePoint(real * m_divisor);
}

bool CServiceClock::Sleep(Duration d) {
  // In slices, so that no deadline the waits compute can overflow.
  constexpr std::chrono::milliseconds kSlice = std::chrono::hours(24);
  // Each slice waits on the service's stop. A zero duration waits nothing and only reports whether
  // the service is stopping. The result is false when a stop came during the wait or is flagged
  // afterwards.
  for (auto left = ToReal(d); left.count() > 0; left -= std::min(left, kSlice)) {
    if (m_service.WaitForStop(std::min(left, kSlice))) return false;
  }
  return !Stopping();
}

bool CServiceClock::Stopping() { return (m_service.Flags() & CNTService::kFlagStopped) != 0; }

// ---- Services ---------------------------------------------------------------

unsigned long CServiceControlHost::GetServiceState(const std::string& name) {
  return ::GetServiceState(name);
}

bool CServiceControlHost::StartService(const std::string& name, std::string* why) {
  if (::StartService(name)) return true;
  const ServiceVerbFailure& failure = LastServiceVerbFailure();
  // why must not be null. With no recorded error the result is false and why is left empty.
  why->clear();
  if (failure.error == 0) return false;
  // Another program holding the server's lock is what the operator must end.
  if (failure.error == static_cast<uint32_t>(qn::svc::kLockViolation))
    ShowMessageLine("", failure.serviceOutput);
  *why = ServiceFailureText(failure);
  return false;
}

bool CServiceControlHost::StopService(const std::string& name) { return ::StopService(name); }

void CServiceControlHost::EndServiceProcess(const std::string& name) {
  qn::svc::EndServiceProcess(name, kStopGrace);
}

// ---- Monitor ----------------------------------------------------------------

automation::Status CMonitorProbe::Create(Duration limit) {
  m_driver = std::make_unique<CMonitorDriver>();
  automation::Status status = automation::kOk;
  // A driver that failed to start is dropped, so GetNbrConnections then reports kUnexpected
  // without calling it.
  if (!m_driver->CreateDispatch(m_clock.ToReal(limit), &status)) m_driver.reset();
  return status;
}

ProbeOutcome CMonitorProbe::GetNbrConnections() {
  ProbeOutcome outcome;
  if (!m_driver) {
    outcome.kind = ProbeOutcome::kOleException;
    outcome.status = automation::kUnexpected;
    return outcome;
  }
  try {
    // Only whether the call throws matters; a default outcome means it answered.
    m_driver->GetNbrConnections();  // the number itself says nothing here
  } catch (const COleException& e) {
    outcome.kind = ProbeOutcome::kOleException;
    outcome.status = e.m_sc;
  } catch (const COleDispatchException&) {
    outcome.kind = ProbeOutcome::kDispatchException;
  }
  return outcome;
}

// ---- Kick-off command -------------------------------------------------------

LaunchResult CKickOffLauncher::Run(const std::string& commandLine, Duration limit,
                                   std::string* error) {
  const std::vector<std::string> words = qn::SplitCommandWords(commandLine);
  if (words.empty()) {
    *error = "the command is empty";
    return LaunchResult::kNotStarted;
  }
  pid_t pid = -1;
  const int rc = qn::SpawnChild(words, qn::ChildSetup{}, &pid);
  if (rc != 0) {
    *error = std::strerror(rc);
    return LaunchResult::kNotStarted;
  }

  // A pidfd becomes readable when the child ends, without reaping it. When it cannot be opened,
  // the loop below falls back to polling waitpid.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = SteadyClock::now() + m_clock.ToReal(limit);
  bool ended = false;
  while (!ended && !m_clock.Stopping() && SteadyClock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Each wait lasts at most 100 ms, so a stop request or the deadline is seen promptly.
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ended = ::poll(&p, 1, wait) > 0;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (ended) pid = -1;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (ended) {
    // On the pidfd path the child has ended but is still unreaped; this reaps it.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return LaunchResult::kEnded;
  }
  // Left running; reaped whenever it ends.
  qn::ReapWhenEnded(pid);
  return LaunchResult::kStillRunning;
}

// ---- Log --------------------------------------------------------------------

void CLogLines::Line(const std::string& text) { ShowMessageLine("", text); }

}  // namespace guardian
