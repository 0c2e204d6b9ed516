// The guardian's settings under "SOFTWARE\Brenlo\Quillnet Server\Guardian",
// read once when the watchdog starts, and the lines it logs about them then.
#pragma once
#include <string>
#include <vector>

#include "guardian/watchdog_host.h"
#include "platform/registry_store.h"

namespace guardian {

inline constexpr const char* kGuardianSection = "Guardian";
// Past this the watchdog's waits leave a dead server down for over a day.
inline constexpr uint32_t kIdleWarningSeconds = 24 * 60 * 60;

struct SettingsRead {
  Settings settings;
  // One line for each stored value that was not taken.
  std::vector<std::string> warnings;
};

// A missing key or value gives the default, and so does a value of another
// type: the numbers are DWORDs, KickOffApp a string (REG_SZ or
// REG_EXPAND_SZ, not expanded), read whole (the watchdog refuses one too
// long rather than running part of it).
SettingsRead SettingsFromValues(const std::vector<qn::reg::Value>& values);
SettingsRead ReadSettings();

// What the watchdog will use, then the warnings: values not taken, a wait
// longer than a day, a command too long to run.
std::vector<std::string> StartLines(const SettingsRead& read);

}  // namespace guardian
