/*
 * Reads SQL text once, left to right, copying it into out.text. After the first WHERE, it swaps
 * each single-quoted string, plain number and d/t/ts escape for a '?' and records the value in
 * out.literals. Reader keeps the position, the kind of the last token, and flags for "past WHERE",
 * "past ORDER or GROUP" and "refuse". The last token's kind decides whether a sign is unary and
 * whether a literal follows a name and so stays as written. Every '?' in the output gets one
 * markers entry, in text order: a literal index, or kOwnMarker for a '?' the input already had.
 */
#include "data_access/sql_literals.h"

#include <charconv>
#include <cstdint>

namespace {

// What the last token was decides whether a sign is unary and whether a
// literal is a value of its own.
enum class Prev { Start, Operator, Keyword, Name, Value };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Space plus the control characters tab through carriage return.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytes of 0x80 and above count as letters, so multibyte names read as one word.
bool IsWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// '$' may continue a word, although Run refuses a token that starts with it.
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c) || c == '$'; }

// `upper` must already be in capitals; only ASCII letters are folded.
bool EqualsUpper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Upper(word[i]) != upper[i]) return false;
  return true;
}

// Words after which a literal is a value compared or listed, not part of a
// name or a typed literal.
bool IsValueKeyword(std::string_view word) {
  // After one of these words the last token is Keyword, not Name. A sign that follows is unary,
  // and a literal that follows becomes a parameter (WHERE a LIKE 'x%' and BETWEEN -1 AND 2 both
  // do).
  static constexpr std::string_view kWords[] = {
      "AND",  "OR",   "NOT",    "LIKE",   "ILIKE", "GLOB",   "IN",       "IS",    "BETWEEN",
      "WHEN", "THEN", "ELSE",   "CASE",   "ESCAPE", "WHERE", "ON",       "HAVING", "SELECT",
      "DISTINCT", "LIMIT", "OFFSET", "TO"};
  for (std::string_view k : kWords)
    if (EqualsUpper(word, k)) return true;
  return false;
}

// The end of the quoted run starting at `pos` (the opening quote); a doubled
// quote stands for one. npos when unterminated.
size_t QuotedEnd(std::string_view sql, size_t pos, char quote) {
  // Returns one past the closing quote. For 'it''s' x the doubled quote at 3 and 4 is stepped
  // over, and the result is 7.
  for (size_t i = pos + 1; i < sql.size(); ++i) {
    if (sql[i] != quote) continue;
    if (i + 1 < sql.size() && sql[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

std::string Unquote(std::string_view quoted) {
  std::string value;
  value.reserve(quoted.size());
  // Skips the outer quotes, and after a copied quote skips its twin: 'it''s' becomes it's. It is
  // only called on single-quoted runs.
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    value += quoted[i];
    if (quoted[i] == '\'') ++i;
  }
  return value;
}

bool Matches(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '9' in the pattern takes any digit, and every other character must match itself. Lengths
    // must be equal, so a time with a fraction such as 12:30:00.5 fails 99:99:99.
    if (pattern[i] == '9' ? !IsDigit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

bool FitsInt32(std::string_view number) {
  // from_chars refuses a leading '+' but takes '-'. 2147483648 fails as out of range and stays in
  // the text, while -2147483648 fits.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  int32_t n = 0;
  const char* end = number.data() + number.size();
  const auto [at, ec] = std::from_chars(number.data(), end, n);
  return ec == std::errc() && at == end;
}

class Reader {
 public:
  Reader(std::string_view sql, ParameterisedSql& out) : sql_(sql), out_(out) {}

  // out is cleared first, so a reused ParameterisedSql holds only this text's result. bad_, set by
  // Literal, is checked at the top of each turn, so the refusal takes effect on the next
  // character.
  bool Run() {
    out_.text.clear();
    out_.markers.clear();
    out_.literals.clear();
    out_.text.reserve(sql_.size());
    while (i_ < sql_.size()) {
      if (bad_) return false;
      const char c = sql_[i_];
      const char next = i_ + 1 < sql_.size() ? sql_[i_ + 1] : '\0';
      if (IsBlank(c)) {
        Copy(1);
      } else if (c == '\'') {
        if (!String()) return false;
      } else if (c == '"' || c == '`') {
        if (!Name(QuotedEnd(sql_, i_, c))) return false;
      } else if (c == '[') {
        if (!Name(FindFrom(']'))) return false;
      } else if (c == '{') {
        if (!Escape()) return false;
      } else if (c == '?') {
        // ?1 names a numbered parameter, which this reader does not take.
        if (IsDigit(next)) return false;
        OwnMarker();
      } else if ((c == '-' && next == '-') || (c == '/' && next == '*') || c == '$' || c == '@' ||
                 c == '#' || c == '\0' || (c == ':' && next != ':')) {
        // Comments and named parameters are not read here.
        return false;
      } else if (c == ':') {
        // "::" is a cast operator, copied whole; a single ':' was refused just above as a named
        // parameter.
        Copy(2);
        prev_ = Prev::Operator;
      } else if ((c == '-' || c == '+') && (IsDigit(next) || next == '.') &&
                 (prev_ == Prev::Start || prev_ == Prev::Operator || prev_ == Prev::Keyword)) {
        Number(i_ + 1);
      } else if (IsDigit(c) || (c == '.' && IsDigit(next) && prev_ != Prev::Name)) {
        Number(i_);
      } else if (IsWordStart(c)) {
        Word();
      } else {
        Copy(1);
        // After ')' the last token counts as a value, so in (a)-1 the sign is binary.
        prev_ = c == ')' ? Prev::Value : Prev::Operator;
      }
    }
    return !bad_;
  }

 private:
  void Copy(size_t n) {
    out_.text.append(sql_.substr(i_, n));
    i_ += n;
  }

  size_t FindFrom(char c) const {
    const size_t end = sql_.find(c, i_ + 1);
    return end == std::string_view::npos ? end : end + 1;
  }

  void OwnMarker() {
    Copy(1);
    out_.markers.push_back(ParameterisedSql::kOwnMarker);
    prev_ = Prev::Value;
  }

  void Literal(SqlLiteral::Kind kind, std::string value, size_t end) {
    // Text run on into a marker ("?1" names a parameter to SQLite) is no
    // statement to read.
    if (end < sql_.size() && (IsWordChar(sql_[end]) || sql_[end] == '?' || sql_[end] == '\'')) bad_ = true;
    out_.text += '?';
    // The index is taken before the push, so literal indexes run 0, 1, 2 in the order the markers
    // appear.
    out_.markers.push_back(static_cast<int>(out_.literals.size()));
    out_.literals.push_back({kind, std::move(value)});
    i_ = end;
    prev_ = Prev::Value;
  }

  // end is one past the closing quote or bracket, or npos when none closes, which refuses the
  // text. A bracketed name ends at its first ']'.
  bool Name(size_t end) {
    if (end == std::string_view::npos) return false;
    Copy(end - i_);
    prev_ = Prev::Name;
    return true;
  }

  bool String() {
    const size_t end = QuotedEnd(sql_, i_, '\'');
    if (end == std::string_view::npos) return false;
    const std::string_view quoted = sql_.substr(i_, end - i_);
    if (quoted.find('\0') != std::string_view::npos) return false;
    // Before WHERE, or after a name (a typed literal such as DATE '...', or a prefix as in X'..',
    // where X reads as a word), the string is copied as written.
    if (conditions_ && prev_ != Prev::Name) {
      Literal(SqlLiteral::Kind::Text, Unquote(quoted), end);
    } else {
      Copy(end - i_);
      prev_ = Prev::Value;
    }
    return true;
  }

  // A number at `start` (after its sign when i_ stands on one).
  void Number(size_t start) {
    size_t j = start;
    bool decimal = false;
    while (j < sql_.size() && IsDigit(sql_[j])) ++j;
    if (j < sql_.size() && sql_[j] == '.') {
      decimal = true;
      ++j;
      while (j < sql_.size() && IsDigit(sql_[j])) ++j;
    }
    // An 'e' counts as an exponent only when a digit follows, after an optional sign. Otherwise
    // the 'e' is left in place and the word-character test below keeps the whole run as written:
    // 1e stays 1e.
    if (j < sql_.size() && (sql_[j] == 'e' || sql_[j] == 'E')) {
      size_t k = j + 1;
      if (k < sql_.size() && (sql_[k] == '+' || sql_[k] == '-')) ++k;
      if (k < sql_.size() && IsDigit(sql_[k])) {
        decimal = true;
        j = k;
        while (j < sql_.size() && IsDigit(sql_[j])) ++j;
      }
    }
    // At least one digit is needed; a lone '.' is not a number.
    const bool digits = j > start && !(j == start + 1 && sql_[start] == '.');
    if (!digits || (j < sql_.size() && (IsWordChar(sql_[j]) || sql_[j] == '.'))) {
      // Not a plain number (0x1F, 1abc, 1.2.3): kept as written.
      size_t k = j;
      while (k < sql_.size() && (IsWordChar(sql_[k]) || sql_[k] == '.')) ++k;
      Copy(k - i_);
      prev_ = Prev::Value;
      return;
    }
    const std::string_view number = sql_.substr(i_, j - i_);
    // Example: in WHERE a = -12 the sign follows '=', so -12 becomes an Integer literal and the
    // text reads WHERE a = ?. In WHERE a > 3000000000 the number does not fit 32 bits and stays.
    const bool asParameter =
        conditions_ && !numbersStay_ && prev_ != Prev::Name && (decimal || FitsInt32(number));
    if (asParameter) {
      Literal(decimal ? SqlLiteral::Kind::Decimal : SqlLiteral::Kind::Integer, std::string(number), j);
    } else {
      Copy(j - i_);
      prev_ = Prev::Value;
    }
  }

  void Word() {
    size_t j = i_;
    while (j < sql_.size() && IsWordChar(sql_[j])) ++j;
    const std::string_view word = sql_.substr(i_, j - i_);
    // After ORDER BY and GROUP BY a number names a column by position.
    if (EqualsUpper(word, "ORDER") || EqualsUpper(word, "GROUP")) numbersStay_ = true;
    // Set at the first WHERE and kept, so later clauses and subqueries are parameterised as well.
    if (EqualsUpper(word, "WHERE")) conditions_ = true;
    prev_ = IsValueKeyword(word) ? Prev::Keyword : Prev::Name;
    Copy(j - i_);
  }

  // "{d '...'}", "{t '...'}" and "{ts '...'}" become parameters; any other
  // escape is kept whole, its own markers counted.
  bool Escape() {
    size_t j = i_ + 1;
    auto blanks = [&] {
      while (j < sql_.size() && IsBlank(sql_[j])) ++j;
    };
    blanks();
    const size_t wordStart = j;
    while (j < sql_.size() && IsWordChar(sql_[j])) ++j;
    const std::string_view word = sql_.substr(wordStart, j - wordStart);
    blanks();
    // A value escape needs the word, one quoted run and then '}', with only blanks between. A
    // shape mismatch, such as a timestamp with a fraction, falls through to the whole-escape copy
    // below.
    if (j < sql_.size() && sql_[j] == '\'' && conditions_) {
      const size_t end = QuotedEnd(sql_, j, '\'');
      if (end == std::string_view::npos) return false;
      const std::string value = Unquote(sql_.substr(j, end - j));
      j = end;
      blanks();
      if (j < sql_.size() && sql_[j] == '}') {
        if (EqualsUpper(word, "D") && Matches(value, "9999-99-99")) {
          Literal(SqlLiteral::Kind::Date, value, j + 1);
          return true;
        }
        if (EqualsUpper(word, "T") && Matches(value, "99:99:99")) {
          Literal(SqlLiteral::Kind::Time, value, j + 1);
          return true;
        }
        if (EqualsUpper(word, "TS") && Matches(value, "9999-99-99 99:99:99")) {
          Literal(SqlLiteral::Kind::Timestamp, value, j + 1);
          return true;
        }
      }
    }
    // Copies the escape through its matching brace, stepping over quoted runs. Each '?' inside is
    // recorded as the input's own marker, in text order. An unterminated quote or a missing '}'
    // refuses the text.
    int depth = 0;
    for (j = i_; j < sql_.size(); ++j) {
      const char c = sql_[j];
      if (c == '\'' || c == '"') {
        const size_t end = QuotedEnd(sql_, j, c);
        if (end == std::string_view::npos) return false;
        j = end - 1;
      } else if (c == '?') {
        out_.markers.push_back(ParameterisedSql::kOwnMarker);
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        Copy(j + 1 - i_);
        prev_ = Prev::Value;
        return true;
      }
    }
    return false;
  }

  // A view of the caller's text, which must outlive the Reader.
  std::string_view sql_;
  ParameterisedSql& out_;
  size_t i_ = 0;
  // Starts as Start so that a leading sign reads as unary.
  Prev prev_ = Prev::Start;
  bool numbersStay_ = false;
  bool conditions_ = false;  // past the first WHERE
  bool bad_ = false;
};

}  // namespace

// A fresh Reader per call, so no state carries between texts.
bool ParameteriseSql(std::string_view sql, ParameterisedSql& out) {
  return Reader(sql, out).Run();
}
