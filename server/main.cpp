// qnsvr32: the Quillnet server. Installs itself, carries out the service
// verbs, or runs: as a service when started by the service control stand-in,
// stand-alone with "-sa" or "/sa".
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/event_log_source.h"
#include "common/message_box.h"
#include "platform/installation_check.h"
#include "platform/service_control.h"
#include "platform/stop_signals.h"
#include "server/core/server_app.h"
#include "server/core/server_service.h"
#include "server/core/stop_request.h"
#include "server/core/tcp_listener.h"

int main(int argc, char** argv) {
  // A stop signal that comes before its handler is in place waits for it
  // rather than ending a start half made.
  qn::HoldStopSignals();
  const std::string commandLine = JoinCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const bool standAlone = commandLine == "-sa" || commandLine == "/sa";
  const bool runs = standAlone || qn::svc::StartedByServiceControl();
  // The install and the verbs keep the signals' default: Ctrl-C ends them.
  if (!runs) qn::ReleaseStopSignals();
  // Only the install may make an installation where there is none.
  if (!IsInstallSwitch(commandLine) && !qn::installation::Check("qnsvr32")) return 1;
  int verbExit = 0;
  if (RunServiceCommandLine(commandLine, &verbExit)) return verbExit;

  bool eventLogOpen = false;
  CEventLogSource eventLog(kServerEventSource, 0, eventLogOpen);

  // Started to serve an automation client: the Monitor object lives only in
  // a server that runs, so such a start ends here.
  if (AsksForAutomationStart(commandLine)) return 1;

  // A mistaken start from a prompt ends before it touches the listener or the
  // shared counter block of a server that may be running.
  if (!runs) {
    ShowMessageLine("", kNotAServiceMessage);
    return 1;
  }

  // The Monitor object's class object registers in RunServer, once
  // automation runs on the main loop and before the listener opens. A stop
  // from here on, or one held since the first line, is the server's normal
  // stop, its service thread included.
  CatchStopSignals();
  qn::ReleaseStopSignals();

  CServiceThread serviceThread;
  serviceThread.Start(!standAlone, ServerControl{&RequestServerStop, &SetAcceptConnections});
  int result = RunServer(standAlone, nullptr,
                         [&serviceThread](uint32_t error) { serviceThread.ServerStarted(error); });
  serviceThread.Finish();
  return serviceThread.NotAService() ? 1 : result;
}
