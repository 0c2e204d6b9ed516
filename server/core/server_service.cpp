/*
 * Links the server to the service control. CServerService turns stop, pause and continue into
 * calls on the ServerControl callbacks, and it reports start-pending until the server's start
 * result is known. CServiceThread runs the service on its own thread, passes that result in
 * through ServerStarted, and on Finish marks the service stopped and joins the thread.
 * CloseMainWindow sets a process-wide stop flag and calls the close callback that
 * CServiceThread::Start stored. The worker repeats that call every ten seconds once the flag is
 * set.
 */
#include "server/core/server_service.h"

#include <atomic>

#include "common/command_line.h"
#include "common/message_box.h"
#include "common/service_verbs.h"
#include "platform/paths.h"
#include "server/core/server_install.h"

namespace {

// Only ever set to true here, by CloseMainWindow; the worker polls it.
std::atomic<bool> g_bStop{false};
// Guards g_closeMainWindow, which Start sets and Finish clears while other threads may call
// CloseMainWindow.
std::mutex g_closeMutex;
std::function<void()> g_closeMainWindow;

// The path of the running executable: the service's program.
std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the returned length bounds the string; a failure gives an
  // empty path.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

CServerService::CServerService(bool runAsService, WorkerProc worker, ServerControl control)
    : CNTService(kServerDispatchName, worker, runAsService,
                 qn::svc::kAcceptStop | qn::svc::kAcceptPauseContinue | qn::svc::kAcceptShutdown,
                 5000),
      m_control(std::move(control)) {}

bool CServerService::Run() { return CNTService::Run(); }

void CServerService::Init(const std::vector<std::string>& args) { CNTService::Init(args); }

// Waits in slices of half the hint, and after each slice that passes without a result reports
// start-pending with a rising checkpoint and a 5000 ms hint. A nonzero start error stops the
// service with that error as its exit code.
void CServerService::OnBeforeWorker() {
  if (!m_control.awaitStart) return;
  constexpr auto kHint = std::chrono::milliseconds(5000);
  uint32_t error = 0;
  uint32_t checkPoint = 4;
  while (!m_control.awaitStart(kHint / 2, error))
    ReportStatus(qn::svc::kStartPending, 0, checkPoint++, static_cast<uint32_t>(kHint.count()));
  if (error != 0) {
    SetServiceExitCode(error);
    SetStopped();
  }
}

// Asks the server to close, then blocks for up to kStopWait until ServerStopped reports it gone;
// after that the handler returns anyway.
void CServerService::OnStop() {
  if (m_control.closeMainWindow) m_control.closeMainWindow();
  std::unique_lock lock(m_stopMutex);
  m_stopDone.wait_for(lock, kStopWait, [this] { return m_serverStopped; });
}

void CServerService::OnPause() {
  if (m_control.setAcceptConnections) m_control.setAcceptConnections(false);
}

void CServerService::OnContinue() {
  if (m_control.setAcceptConnections) m_control.setAcceptConnections(true);
}

// The flag is set under the mutex so that OnStop's wait cannot miss the notice between its check
// and its sleep.
void CServerService::ServerStopped() {
  std::lock_guard lock(m_stopMutex);
  m_serverStopped = true;
  m_stopDone.notify_all();
}

// The install registrations are written before the verb is tried; the service itself is installed
// only when ProcessServiceCommand did not handle the line.
bool RunServiceCommandLine(const std::string& commandLine, int* exitCode) {
  if (exitCode != nullptr) *exitCode = 0;
  const bool install = IsInstallSwitch(commandLine);
  if (install) RegisterServerInstallation();
  std::string programPath = ProgramPath();
  if (ProcessServiceCommand(kServerServiceName, commandLine, exitCode)) return true;
  if (install) {
    InstallServerService(commandLine, programPath);
    return true;
  }
  return false;
}

bool AsksForAutomationStart(const std::string& commandLine) {
  const char* cursor = commandLine.c_str();
  std::string token;
  while (*cursor != '\0') {
    if (GetCommandLineToken(cursor, commandLine.size(), &token) <= 1) continue;
    // Flags are compared case-insensitively after a leading '-' or '/'; "embedding" and
    // "automation" both count.
    if (token[0] != '-' && token[0] != '/') continue;
    std::string flag;
    for (char c : token.substr(1)) flag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (flag == "embedding" || flag == "automation") return true;
  }
  return false;
}

// The callback is copied under the lock and called outside it, so a close that runs into Finish,
// which takes g_closeMutex, does not block on it.
void CloseMainWindow() {
  g_bStop = true;
  std::function<void()> close;
  {
    std::lock_guard lock(g_closeMutex);
    close = g_closeMainWindow;
  }
  if (close) close();
}

bool IsStopFlagSet() { return g_bStop; }

void ServiceWorkerProc(CNTService* service) {
  // Wakes every ten seconds, and calls the close callback again on each wake once the flag is set,
  // until the service stops.
  while (!service->WaitForStop(std::chrono::seconds(10))) {
    if (g_bStop) CloseMainWindow();
  }
}

CServiceThread::~CServiceThread() { Finish(); }

void CServiceThread::Start(bool mustBeService, ServerControl control) {
  {
    std::lock_guard lock(g_closeMutex);
    g_closeMainWindow = control.closeMainWindow;
  }
  // Returns false when the limit passes with nothing known. Otherwise it returns true, with error
  // 1 when the thread finished before any start result came.
  control.awaitStart = [this](std::chrono::milliseconds limit, uint32_t& error) {
    std::unique_lock lock(m_mutex);
    if (!m_startEnded.wait_for(lock, limit, [this] { return m_startKnown || m_finished; }))
      return false;
    error = m_startKnown ? m_startError : 1;
    return true;
  };
  // The thread gets its own copy of control, taken after awaitStart was set in it.
  m_thread = std::thread([this, mustBeService, control] { Body(mustBeService, control); });
}

void CServiceThread::Body(bool mustBeService, ServerControl control) {
  CServerService service(mustBeService, &ServiceWorkerProc, std::move(control));
  {
    std::lock_guard lock(m_mutex);
    // The server may have ended before this thread got going.
    if (m_finished) return;
    m_service = &service;
  }
  // Blocks until the service ends.
  bool ran = service.Run();
  bool serverRuns;
  {
    std::lock_guard lock(m_mutex);
    m_service = nullptr;
    // Run failing when a service was required is recorded so that NotAService can report it.
    if (!ran && mustBeService) m_notAService = true;
    serverRuns = !m_finished;
  }
  if (!ran && mustBeService) {
    ShowMessageLine("", kNotAServiceMessage);
    CloseMainWindow();
  } else if (mustBeService && serverRuns) {
    // The service ended without the server (its status could not be
    // reported): a server that can no longer be stopped or started through
    // the service control, and that holds its port, must not go on running.
    CloseMainWindow();
  }
}

// Wakes awaitStart; an error of 0 means the server started.
void CServiceThread::ServerStarted(uint32_t error) {
  std::lock_guard lock(m_mutex);
  m_startKnown = true;
  m_startError = error;
  m_startEnded.notify_all();
}

// Under m_mutex, Body either sees m_finished before registering and returns, or is registered and
// is told here. The join happens outside the lock because Body takes the lock again after Run
// returns.
void CServiceThread::Finish() {
  {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_startEnded.notify_all();
    if (m_service != nullptr) {
      m_service->ServerStopped();
      m_service->SetStopped();
    }
  }
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard lock(g_closeMutex);
  // Once cleared, later CloseMainWindow calls only set the flag.
  g_closeMainWindow = nullptr;
}

bool CServiceThread::NotAService() const {
  std::lock_guard lock(m_mutex);
  return m_notAService;
}
