// The folder that keeps letters for the relay across a kill or a power cut
// ("QNSPOOL" in the program directory, the owner's only): one file per
// letter handed to the relay, holding the messages of all its recipients.
// A file is written whole and synced under a temporary name, then renamed
// into place and the folder synced, before the caller goes on (the request
// that posted the letter ends after that). Each recipient's mark is set in
// place once its message was relayed or returned to its sender; the file
// goes with the last. What a start finds is handed back in the order it was
// written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/mail/relay_spool_record.h"

class CRelaySpool {
 public:
  // Larger files are no letter this server wrote.
  static constexpr size_t kMaxFileBytes = 64u << 20;

  explicit CRelaySpool(std::string directory);
  ~CRelaySpool();
  CRelaySpool(const CRelaySpool&) = delete;
  CRelaySpool& operator=(const CRelaySpool&) = delete;

  // Makes the folder when missing, closes it to others and locks it for the
  // spool's life; false (and `error` says why) when it cannot be used or
  // another spool holds it.
  bool Open(std::string* error);
  bool IsOpen() const { return m_dirFd >= 0; }

  struct Kept {
    uint64_t letter = 0;
    qn::smtp::DecodedSpool spool;
  };
  // Every letter with a message still waiting, oldest first. Unfinished
  // writes (a kill before the rename: never acknowledged) are removed; a
  // file that is no letter of ours (cut, damaged, too large, not a file) is
  // renamed to its name + ".BAD", one that cannot be read for a reason that
  // may pass is left for the next start; each is told in `problems`, one
  // line each.
  std::vector<Kept> Load(std::vector<std::string>* problems);

  // Writes the letter; its number, or 0 (and `error` says why) when it
  // could not be kept.
  uint64_t Keep(const qn::smtp::SpooledLetter& letter, std::string* error);

  // The message for recipient `index` of the letter was relayed or
  // returned; a mark that cannot be written leaves it to go out again.
  void Done(uint64_t letter, size_t index);

  // Letters with a message still waiting.
  size_t GetKeptCount() const { return m_letters.size(); }
  const std::string& GetDirectory() const { return m_strDirectory; }

 private:
  struct Letter {
    size_t waiting = 0;
    size_t marks = 0;  // offset of the first mark
  };
  std::string NameOf(uint64_t letter) const;

  std::string m_strDirectory;
  int m_dirFd = -1;
  uint64_t m_nNext = 1;
  std::unordered_map<uint64_t, Letter> m_letters;
};
