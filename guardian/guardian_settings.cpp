/*
 * Reads the guardian's settings from its registry section into Settings, keeping the values
 * Settings starts with for anything missing or of the wrong type, with one warning line per
 * rejected value. ReadSettings opens the key read-only and hands every value to
 * SettingsFromValues, which looks names up case-insensitively; StartLines turns the result into
 * the lines logged at start. Rejected values are shown cut to 60 characters or 16 bytes, with
 * control characters replaced.
 */
#include "guardian/guardian_settings.h"

#include <cstdio>

#include "common/registry.h"
#include "guardian/watchdog.h"
#include "platform/registry_text.h"

namespace guardian {

namespace reg = qn::reg;

namespace {

constexpr const char* kIntervalName = "SecCheckInterval";
constexpr const char* kDelayName = "SecDelayBeforeCheck";
constexpr const char* kKickOffName = "KickOffApp";
// What a warning shows of a value: enough to find it in the file.
constexpr size_t kShownChars = 60;
constexpr size_t kShownBytes = 16;

// Returns the first value whose name matches case-insensitively; later duplicates are ignored, and
// a null result leaves the setting at its default.
const reg::Value* Find(const std::vector<reg::Value>& values, const char* name) {
  for (const reg::Value& v : values)
    if (qn::reg::text::EqualFold(v.name, name)) return &v;
  return nullptr;
}

// Anyone may have written the value: no control character reaches the log.
std::string Quoted(const std::string& text, size_t limit = kShownChars) {
  std::string out = "\"";
  // Example: a 70-character text keeps its first 60 characters, then gets ... and the closing
  // quote; a tab inside becomes ?.
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c < 0x20 || c == 0x7F ? '?' : text[i];
  }
  if (text.size() > limit) out += "...";
  return out + "\"";
}

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out = "hex:";
  for (size_t i = 0; i < data.size() && i < kShownBytes; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    // Two lowercase hex digits per byte, comma-separated: bytes 16 and 0 give hex:10,00, and a
    // 20-byte value shows 16 of them followed by ,...
    out += (i > 0 ? "," : "") + std::string(byte);
  }
  if (data.size() > kShownBytes) out += ",...";
  return out;
}

// Little-endian: the bytes 10 00 00 00 give 16. Callers reach this only after IsDword confirmed
// exactly four bytes.
uint32_t Number(const reg::Value& v) {
  return uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
         uint32_t(v.data[3]) << 24;
}

bool IsDword(const reg::Value& v) { return v.type == reg::kDword && v.data.size() == 4; }
bool IsText(const reg::Value& v) { return v.type == reg::kString || v.type == reg::kExpandString; }

// "a string ("abc")", "binary data (hex:10,00)", ...
std::string Described(const reg::Value& v) {
  switch (v.type) {
    case reg::kString: return "a string (" + Quoted(reg::AsString(v)) + ")";
    case reg::kExpandString: return "an expandable string (" + Quoted(reg::AsString(v)) + ")";
    case reg::kMultiString: {
      std::string items;
      for (const std::string& item : reg::AsMultiString(v)) items += (items.empty() ? "" : " ") + Quoted(item);
      return "a multi-string (" + items + ")";
    }
    case reg::kDword:
      if (IsDword(v)) return "a DWORD (" + std::to_string(Number(v)) + ")";
      return std::to_string(v.data.size()) + " bytes of type DWORD (" + Hex(v.data) + ")";
    case reg::kBinary: return "binary data (" + Hex(v.data) + ")";
    default: return "a value of type " + std::to_string(v.type) + " (" + Hex(v.data) + ")";
  }
}

void ReadNumber(const std::vector<reg::Value>& values, const char* name, uint32_t& number,
                std::vector<std::string>& warnings) {
  const reg::Value* v = Find(values, name);
  if (v == nullptr) return;
  if (IsDword(*v)) {
    number = Number(*v);
    return;
  }
  // number still holds the value it came in with, so the warning names the default that stays in
  // force.
  warnings.push_back(std::string("Warning: ") + name + " is not a DWORD but " + Described(*v) +
                     "; the default " + std::to_string(number) + " s is used.");
}

void WarnIfIdleLong(const char* name, uint32_t seconds, std::vector<std::string>& lines) {
  if (seconds <= kIdleWarningSeconds) return;
  lines.push_back(std::string("Warning: ") + name + " is " + std::to_string(seconds) +
                  " s, more than a day: the watchdog stays idle that long, and a server that "
                  "dies meanwhile stays down.");
}

}  // namespace

SettingsRead SettingsFromValues(const std::vector<reg::Value>& values) {
  SettingsRead read;
  ReadNumber(values, kIntervalName, read.settings.secCheckInterval, read.warnings);
  ReadNumber(values, kDelayName, read.settings.secDelayBeforeCheck, read.warnings);
  // A text value is taken as it stands, even empty or too long; StartLines and the watchdog decide
  // whether it runs.
  if (const reg::Value* v = Find(values, kKickOffName)) {
    if (IsText(*v))
      read.settings.kickOffApp = reg::AsString(*v);
    else
      read.warnings.push_back(std::string("Warning: ") + kKickOffName + " is not a string but " +
                              Described(*v) + "; no command is run before a restart.");
  }
  return read;
}

SettingsRead ReadSettings() {
  auto& store = reg::Store::Default();
  reg::KeyHandle key;
  std::vector<reg::Value> values;
  // Opened for reading only: the guardian's run creates nothing.
  if (store.OpenKey(reg::KeyHandle::Root(reg::Hive::LocalMachine),
                    std::string(kQuillnetKey) + "\\" + kGuardianSection, key) != reg::kOk ||
      store.QueryValues(key, values) != reg::kOk) {
    // A missing key or failed read looks like an empty section: every setting keeps its default
    // and no warning is produced.
    values.clear();
  }
  return SettingsFromValues(values);
}

std::vector<std::string> StartLines(const SettingsRead& read) {
  const Settings& s = read.settings;
  // Counted as run only if non-empty and shorter than kKickOffAppRoom, the same tests
  // RestartServer and RunKickOffApp apply.
  const bool kickOffRuns = !s.kickOffApp.empty() && s.kickOffApp.size() < kKickOffAppRoom;
  // The logged interval is the one used, so a stored 0 shows as 1 s.
  const uint32_t interval = CheckIntervalSeconds(s);
  std::vector<std::string> lines{
      std::string("Watching ") + kServerService + ": a probe every " + std::to_string(interval) + " s (" +
      kIntervalName + "), " + std::to_string(s.secDelayBeforeCheck) +
      " s of quiet before the first probe and after a restart (" + kDelayName + "), " +
      (kickOffRuns ? "the command " + Quoted(s.kickOffApp, kKickOffAppRoom) : std::string("no command")) +
      " before a restart (" + kKickOffName + ")."};
  // Warnings follow the summary in a fixed order: rejected values, then waits over
  // kIdleWarningSeconds, then a command too long.
  lines.insert(lines.end(), read.warnings.begin(), read.warnings.end());
  WarnIfIdleLong(kIntervalName, interval, lines);
  WarnIfIdleLong(kDelayName, s.secDelayBeforeCheck, lines);
  if (s.kickOffApp.size() >= kKickOffAppRoom)
    lines.push_back(std::string("Warning: ") + kKickOffName + " is longer than " +
                    std::to_string(kKickOffAppRoom - 1) + " characters; no command is run before a restart.");
  return lines;
}

}  // namespace guardian
