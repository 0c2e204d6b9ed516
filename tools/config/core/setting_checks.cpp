/*
 * Checks and adjusts what the operator types into the settings pages: integers within a range,
 * host-name lists, the additional SMTP domains and advertisement lines. Each check returns nullopt
 * for acceptable text and the message to show otherwise. ParseInteger is the one reader behind
 * both the range check and the step up or down.
 */
#include "tools/config/core/setting_checks.h"

#include <algorithm>
#include <cstdio>

#include "common/smtp_domains.h"
#include "tools/config/core/config_texts.h"

namespace qn::config {

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxAdvertisementLine = 199;  // the list's 200-byte buffer, less the zero

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// Takes optional blanks, an optional sign, at least one digit and optional blanks: " -12 " gives
// -12, while "+", "" and "1a" give nullopt.
std::optional<int64_t> ParseInteger(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  const size_t digits = at;
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{1} << 40);
  if (at == digits) return std::nullopt;
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at != text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> CheckInteger(std::string_view text, long lo, long hi) {
  const auto value = ParseInteger(text);
  if (!value) return std::string(texts::kEnterInteger);
  // Both bounds are inclusive.
  if (*value >= lo && *value <= hi) return std::nullopt;
  char message[128];
  std::snprintf(message, sizeof message, texts::kEnterIntegerBetween, lo, hi);
  return std::string(message);
}

std::string StepInteger(std::string_view text, int delta, long lo, long hi) {
  // Unreadable text steps from lo, and the result is clamped: with lo 1 and hi 5, "5" plus 1 stays
  // "5", and "" plus 1 gives "2".
  const int64_t from = ParseInteger(text).value_or(lo);
  return std::to_string(std::clamp<int64_t>(from + delta, lo, hi));
}

std::optional<std::string> CheckHostText(std::string_view text, const char* field) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }))
    return Format(texts::kControlCharacters, field);
  // Names are what lies between the separators the gateway knows.
  size_t start = 0;
  // The loop runs one past the end so that the last name is measured as well; a comma, space or
  // tab ends a name, so "a,,b" passes, while a name longer than 253 bytes is refused.
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != ',' && !IsBlank(text[at])) continue;
    if (at - start > kMaxHostName) return Format(texts::kNameTooLong, field);
    start = at + 1;
  }
  return std::nullopt;
}

std::optional<std::string> CheckOtherDomains(const std::string& text) {
  if (auto refused = CheckHostText(text, texts::kOtherDomainsField)) return refused;
  // The number of names the gateway's parser keeps from the same text.
  const size_t read = smtp::ParseAdditionalDomains(text).size();
  // Every name in the text, as a reader that skips empty entries sees them.
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    while (at < text.size() && (text[at] == ',' || IsBlank(text[at]))) ++at;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && text[end] != ',' && !IsBlank(text[end])) ++end;
    // The first name past those the parser kept is quoted: if it keeps 2 of "a b c", the message
    // names "c".
    if (count++ == read) return Format(texts::kDomainsCutShort, text.substr(at, end - at));
    at = end;
  }
  return std::nullopt;
}

bool IsAdvertisementName(std::string_view name) {
  // A name is refused for any '~' or control character; an empty name passes.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '~' || IsControl(static_cast<unsigned char>(c)); });
}

// 199 bytes pass, 200 are refused.
bool FitsAdvertisementValue(std::string_view line) { return line.size() <= kMaxAdvertisementLine; }

}  // namespace qn::config
