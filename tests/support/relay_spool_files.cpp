/*
 * Reads a relay spool folder's files into a map sorted by name. It then decodes each file as a
 * spooled letter and lists that letter's recipients not yet marked done, with the letter's
 * subject.
 */
#include "support/relay_spool_files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "server/mail/relay_spool_record.h"

namespace qn::test {

std::map<std::string, std::string> ReadSpoolFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // A missing folder or an iteration error sets `ec` and ends the loop, keeping what was already
  // read.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    files[it->path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::vector<KeptRelayMessage> KeptRelayMessages(const std::filesystem::path& dir, size_t* unreadable) {
  std::vector<KeptRelayMessage> kept;
  if (unreadable != nullptr) *unreadable = 0;
  // The names begin with the letter's number in fixed-width hex: in order.
  for (const auto& [name, bytes] : ReadSpoolFiles(dir)) {
    std::string why;
    const auto spool = qn::smtp::DecodeSpooledLetter(bytes, &why);
    if (!spool) {
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    // `done` runs parallel to the letter's recipients. Each false flag yields one entry with that
    // recipient and the letter's subject.
    for (size_t i = 0; i < spool->done.size(); ++i)
      if (!spool->done[i]) kept.push_back({spool->letter.recipients[i], spool->letter.subject});
  }
  return kept;
}

}  // namespace qn::test
