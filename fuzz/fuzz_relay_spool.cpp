// A kept letter's file as read at start: any bytes either decode or are
// refused, never more is taken than the bytes hold, and what decodes is
// written back to the same bytes but for the marks (every mark other than
// done reads as waiting).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/mail/relay_spool_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = qn::smtp::DecodeSpooledLetter(bytes, nullptr);
  if (!decoded) return 0;
  const qn::smtp::SpooledLetter& letter = decoded->letter;
  if (decoded->done.size() != letter.recipients.size()) std::abort();
  const std::string again = qn::smtp::EncodeSpooledLetter(letter);
  const size_t marks = qn::smtp::SpoolMarkOffset(letter, 0);
  if (again.size() != size || again.compare(0, marks, bytes.substr(0, marks)) != 0) std::abort();
  return 0;
}
