// The relay spool of an installation as its files, for the tests and benches
// that check what a start or a stop left kept: each file's bytes, and the
// messages still waiting in the letters.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qn::test {

// Every file of the folder by name, with its bytes; empty without a folder.
std::map<std::string, std::string> ReadSpoolFiles(const std::filesystem::path& dir);

struct KeptRelayMessage {
  std::string recipient, subject;
};
// The messages of the folder's letters not yet relayed or returned, oldest
// letter first; `unreadable` (when given) counts the files that are no
// letter.
std::vector<KeptRelayMessage> KeptRelayMessages(const std::filesystem::path& dir, size_t* unreadable = nullptr);

}  // namespace qn::test
