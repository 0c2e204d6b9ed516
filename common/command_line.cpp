/*
 * Builds and reads back the single command-line text. Joining quotes each argument that holds a
 * blank, and the token reader strips those quotes again.
 */
#include "common/command_line.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    bool quote = arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    line += arg;
    if (quote) line += '"';
  }
  return line;
}

bool IsInstallSwitch(const std::string& commandLine) {
  // Checking size() > 1 keeps compare's start in range. compare then clamps to the text, so
  // "/inst" is simply unequal. Index 0, the switch character, is never checked.
  return commandLine.size() > 1 && commandLine.compare(1, 7, "install") == 0;
}

int GetCommandLineToken(const char*& cursor, size_t bufferSize, std::string* token) {
  if (token != nullptr) token->clear();
  int copied = 0;
  bool quoted = false;
  size_t scanned = 0;
  while (*cursor != '\0' && scanned < bufferSize) {
    char c = *cursor;
    if (!quoted && IsBlank(c)) break;
    ++cursor;
    ++scanned;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (token != nullptr) token->push_back(c);
    ++copied;
  }
  while (IsBlank(*cursor)) ++cursor;
  // An open quote returns -1 even though the characters were copied. For a"b c the token becomes
  // "ab c" and the result is -1.
  return quoted ? -1 : copied;
}
