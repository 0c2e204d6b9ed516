/*
 * Installs the guardian. It tightens the installation's access and creates the registry section
 * under the Quillnet key. It writes default check numbers only where none are stored, then writes
 * the logging configuration, places the guardian event source's message file and registers the
 * auto-start service. A registry failure in the key or number steps shows a message line and makes
 * the install return false.
 */
#include "guardian/guardian_install.h"

#include <vector>

#include "common/event_log_source.h"
#include "common/install_helpers.h"
#include "common/message_box.h"
#include "common/registry.h"
#include "common/service_verbs.h"
#include "guardian/guardian_service.h"
#include "guardian/guardian_settings.h"
#include "platform/owner_only.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"

namespace reg = qn::reg;

namespace {

// Shows the registry status as text with its number and returns false, so each failing step can
// end InstallGuardian with a single return.
bool CannotWrite(reg::Status status) {
  ShowMessageLine("", "The guardian's settings cannot be written to the registry: " +
                          qn::svc::ErrorText(status) + " (error " + std::to_string(status) + ")");
  return false;
}

}  // namespace

bool InstallGuardian(const std::string& programPath) {
  // What an earlier version left open to other accounts is closed first.
  qn::owner_only::TightenInstallation();
  // EventLog is always a dependency; MSSQLServer is added only when IsOdbcTypeMsSql holds.
  std::vector<std::string> dependencies{"EventLog"};
  if (IsOdbcTypeMsSql()) dependencies.push_back("MSSQLServer");

  auto& store = reg::Store::Default();
  const std::string keyPath = std::string(kQuillnetKey) + "\\" + guardian::kGuardianSection;
  reg::KeyHandle key;
  if (reg::Status s = store.CreateKey(reg::KeyHandle::Root(reg::Hive::LocalMachine), keyPath, key))
    return CannotWrite(s);
  // Numbers an operator set stay as they are; only missing ones get their
  // defaults.
  const std::pair<const char*, uint32_t> numbers[] = {{"SecCheckInterval", 120},
                                                      {"SecDelayBeforeCheck", 300}};
  for (const auto& [name, number] : numbers) {
    reg::Value present;
    const reg::Status found = store.QueryValue(key, name, present);
    // A stored value of any type counts as present, even a non-DWORD that the settings reader
    // later rejects; any query error other than kFileNotFound stops the install before anything is
    // set.
    if (found == reg::kOk) continue;
    if (found != reg::kFileNotFound) return CannotWrite(found);
    if (reg::Status s = store.SetValue(key, reg::MakeDword(name, number))) return CannotWrite(s);
  }
  WriteRegistryMultiString(keyPath, "Logging", kDefaultLoggingConfiguration);
  for (const auto& s : kEventLogSources) {
    if (std::string(s.source) == kGuardianEventSource) PlaceMessageFile(s.messageFile);
  }
  InstallService(kGuardianServiceName, kGuardianDisplayName, dependencies, qn::svc::kAutoStart,
                 programPath);
  return true;
}
