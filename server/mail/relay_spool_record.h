// One kept letter for the relay as the bytes of its spool file, without I/O:
// the texts of its messages (one per recipient), then one mark per
// recipient, written in place once that message was relayed or returned.
//
//   "QNRELAY1", u32 L, L bytes of fields, u32 CRC-32 of the length and the
//   fields, one mark byte per recipient (0 waiting, 1 done)
//   fields: i64 posted, str sender address, str sender name, str subject,
//   str body, u32 n, n str recipients; str is a u32 length and the bytes.
//
// Numbers are little-endian. The marks lie outside the checksum: a mark
// that is lost or damaged leaves its message waiting, so it may go out
// twice but never goes missing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::smtp {

struct SpooledLetter {
  std::string senderAddress, senderName, subject, body;
  std::vector<std::string> recipients;
  int64_t posted = 0;
};

// The whole file for a letter, every mark waiting.
std::string EncodeSpooledLetter(const SpooledLetter& letter);

// Where the mark of recipient `index` lies in the file of `letter`.
size_t SpoolMarkOffset(const SpooledLetter& letter, size_t index);
inline constexpr char kSpoolMarkDone = 1;

struct DecodedSpool {
  SpooledLetter letter;
  std::vector<bool> done;  // per recipient
};

// The letter in a file's bytes; nothing (and `why` says what is wrong) for
// anything cut short, damaged or not a spool file at all.
std::optional<DecodedSpool> DecodeSpooledLetter(std::string_view bytes, std::string* why);

}  // namespace qn::smtp
