/*
 * Writes the server's installation records. RegisterServerInstallation first tightens the
 * installation's permissions. It then registers the Monitor object's class as a local server
 * program, installs each event log source and places its message file, and writes the same default
 * logging configuration under three sections. InstallServerService installs the demand-start
 * service with its dependencies. It then writes the AppID keys that tie the Monitor class to that
 * service by name.
 */
#include "server/core/server_install.h"

#include <vector>

#include "common/command_line.h"
#include "common/event_log_source.h"
#include "common/install_helpers.h"
#include "common/registry.h"
#include "common/service_verbs.h"
#include "platform/automation/class_registry.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"
#include "server/core/monitor.h"
#include "server/core/server_service.h"

namespace {

// The Monitor's AppID reuses its class id, so the APPID and CLSID keys written below share one
// value.
constexpr const char* kMonitorAppId = kMonitorClsid;

// Failed writes at install are not reported.
void WriteString(qn::reg::Hive hive, const std::string& path, const std::string& name,
                 const std::string& text) {
  auto& store = qn::reg::Store::Default();
  qn::reg::KeyHandle key;
  // When CreateKey does not return kOk, no value is set and nothing is reported; SetValue's own
  // result is dropped as well.
  if (store.CreateKey(qn::reg::KeyHandle::Root(hive), path, key) != qn::reg::kOk) return;
  store.SetValue(key, qn::reg::MakeString(name, text));
}

}  // namespace

void RegisterServerInstallation() {
  // What an earlier version left open to other accounts is closed first.
  qn::owner_only::TightenInstallation();
  // The Monitor object's class: started as the program beside this one.
  qn::automation::RegisterLocalServerClass(
      kMonitorProgId, kMonitorClsid, "\"" + (qn::paths::ExecutableDir() / "qnsvr32").string() + "\"");
  // Each source in kEventLogSources is installed and its message file is placed, in table order.
  for (const auto& s : kEventLogSources) {
    InstallEventLogSource(s.source, s.messageFile);
    PlaceMessageFile(s.messageFile);
  }
  // The three sections each get kDefaultLoggingConfiguration as their Logging value.
  for (const char* section : {"Logging", "Monitor", "Manager"}) {
    WriteRegistryMultiString(std::string(kQuillnetKey) + "\\" + section, "Logging",
                             kDefaultLoggingConfiguration);
  }
}

void InstallServerService(const std::string& commandLine, const std::string& programPath) {
  // The first three tokens are read and not used further.
  const char* cursor = commandLine.c_str();
  for (int i = 0; i < 3; ++i) GetCommandLineToken(cursor, 200, nullptr);

  std::vector<std::string> dependencies{"EventLog"};
  // The database dependency is added only when IsOdbcTypeMsSql holds, next to the event log
  // dependency every install gets.
  if (IsOdbcTypeMsSql()) dependencies.push_back("MSSQLServer");
  InstallService(kServerServiceName, kServerDisplayName, dependencies, qn::svc::kDemandStart,
                 programPath);

  const std::string appIdKey = std::string("APPID\\") + kMonitorAppId;
  // The AppID key's default value names the Monitor's program id, and LocalService names the
  // installed service that serves the class.
  WriteString(HKEY_CLASSES_ROOT, appIdKey, "", "QuillnetServer.Monitor");
  WriteString(HKEY_CLASSES_ROOT, appIdKey, "LocalService", kServerServiceName);
  // The executable's AppID key points back to the same AppID, as does the class's own key below.
  WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\AppID\\QNSVR32.EXE", "",
              "QuillnetServer.Monitor");
  WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\AppID\\QNSVR32.EXE", "AppID",
              kMonitorAppId);
  WriteString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kMonitorAppId, "AppID",
              kMonitorAppId);
}
