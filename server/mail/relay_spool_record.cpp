/*
 * Turns a SpooledLetter into the bytes of its spool file and back, without I/O.
 * EncodeSpooledLetter writes the magic, the field length, the fields, a CRC-32 over length and
 * fields, then one waiting mark per recipient. SpoolMarkOffset counts with the same FieldBytes, so
 * a mark can be rewritten in place. DecodeSpooledLetter checks magic, length and checksum before a
 * Fields reader walks the fields, then takes the marks, which must follow exactly.
 */
#include "server/mail/relay_spool_record.h"

#include <cstring>

#include "common/crc32.h"

namespace qn::smtp {

namespace {

constexpr char kMagic[8] = {'Q', 'N', 'R', 'E', 'L', 'A', 'Y', '1'};
// Magic, length and checksum around the fields.
constexpr size_t kFrame = sizeof kMagic + 4 + 4;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Little-endian: bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Reads the fields front to back; any read past their end fails.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : m_rest(bytes) {}
  bool U32(uint32_t& v) {
    if (m_rest.size() < 4) return false;
    v = GetU32(m_rest.data());
    m_rest.remove_prefix(4);
    return true;
  }
  bool Text(std::string& text) {
    uint32_t n = 0;
    // The length is checked against what is left before copying, so a length running past the end
    // fails instead of reading beyond it.
    if (!U32(n) || m_rest.size() < n) return false;
    text.assign(m_rest.data(), n);
    m_rest.remove_prefix(n);
    return true;
  }
  size_t Left() const { return m_rest.size(); }

 private:
  std::string_view m_rest;
};

// 8 for posted, then 4 for each of the four text lengths and the recipient count, plus each
// recipient's prefix and bytes. With empty texts and one recipient "a" this gives 8+20+4+1=33,
// which must equal what Encode writes.
size_t FieldBytes(const SpooledLetter& letter) {
  size_t n = 8 + 4 * 5 + letter.senderAddress.size() + letter.senderName.size() +
             letter.subject.size() + letter.body.size();
  for (const std::string& r : letter.recipients) n += 4 + r.size();
  return n;
}

}  // namespace

std::string EncodeSpooledLetter(const SpooledLetter& letter) {
  std::string out(kMagic, sizeof kMagic);
  PutU32(out, static_cast<uint32_t>(FieldBytes(letter)));
  const uint64_t posted = static_cast<uint64_t>(letter.posted);
  PutU32(out, static_cast<uint32_t>(posted));
  PutU32(out, static_cast<uint32_t>(posted >> 32));
  for (const std::string* text : {&letter.senderAddress, &letter.senderName, &letter.subject, &letter.body})
    PutText(out, *text);
  PutU32(out, static_cast<uint32_t>(letter.recipients.size()));
  for (const std::string& r : letter.recipients) PutText(out, r);
  // Covers the length and the fields, not the magic; the marks appended after it stay outside.
  PutU32(out, ComputeCrc32(out.size() - sizeof kMagic, out.data() + sizeof kMagic));
  out.append(letter.recipients.size(), '\0');
  return out;
}

size_t SpoolMarkOffset(const SpooledLetter& letter, size_t index) {
  // With the 33-byte example, mark 0 lies at 16+33=49.
  return kFrame + FieldBytes(letter) + index;
}

std::optional<DecodedSpool> DecodeSpooledLetter(std::string_view bytes, std::string* why) {
  const auto fail = [&](const char* text) -> std::optional<DecodedSpool> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (bytes.size() < kFrame || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return fail("not a kept letter");
  const size_t length = GetU32(bytes.data() + sizeof kMagic);
  // bytes.size() is at least kFrame here, so the subtraction cannot wrap.
  if (length > bytes.size() - kFrame) return fail("cut short");
  // The length word and the fields, followed directly by the stored CRC.
  const size_t checked = 4 + length;
  if (GetU32(bytes.data() + sizeof kMagic + checked) != ComputeCrc32(checked, bytes.data() + sizeof kMagic))
    return fail("checksum does not match");
  DecodedSpool out;
  SpooledLetter& letter = out.letter;
  Fields fields(bytes.substr(sizeof kMagic + 4, length));
  uint32_t low = 0, high = 0, count = 0;
  // Each recipient needs at least its 4-byte prefix, so bounding count by Left()/4 keeps a damaged
  // count from sizing a huge vector.
  if (!fields.U32(low) || !fields.U32(high) || !fields.Text(letter.senderAddress) ||
      !fields.Text(letter.senderName) || !fields.Text(letter.subject) || !fields.Text(letter.body) ||
      !fields.U32(count) || count > fields.Left() / 4)
    return fail("fields do not fit their length");
  letter.posted = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  letter.recipients.resize(count);
  for (std::string& r : letter.recipients)
    if (!fields.Text(r)) return fail("fields do not fit their length");
  if (fields.Left() != 0) return fail("fields do not fit their length");
  const std::string_view marks = bytes.substr(kFrame + length);
  if (marks.size() < count) return fail("marks cut short");
  if (marks.size() > count) return fail("bytes after the marks");
  out.done.resize(count);
  // Any byte but kSpoolMarkDone, including damage, counts as waiting.
  for (size_t i = 0; i < count; ++i) out.done[i] = marks[i] == kSpoolMarkDone;
  return out;
}

}  // namespace qn::smtp
