/*
 * Parses strict JSON text into a value by recursive descent, and renders values and errors as
 * text. The reader works with one cursor, pos_, which a successful read leaves just past what it
 * consumed; when a read fails, the cursor also decides the line and column reported, so it is
 * moved with care before an error is built. read_value looks at the next non-blank byte and hands
 * over to the string, number, word, array or object reader, and the last two call it again for
 * their contents. Strings with escapes are decoded into a shared scratch buffer, which has to be
 * copied before the next string is read.
 */
#include "core/json.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/json_text.hpp"

namespace korv::json {
namespace detail {
namespace {

// A plain range test does not depend on the locale and, unlike std::isdigit, is defined for
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence starting at a non-ASCII byte, 0 when invalid.
std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t available) {
  const unsigned char lead = bytes[0];
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
  // bytes, so none of them may lead and all end in the 0 below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (available < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    if ((bytes[i] & 0xC0u) != 0x80u) return 0;
    code_point = (code_point << 6) | (bytes[i] & 0x3Fu);
  }
  // Values under 0x800 fit in two bytes, so three would be overlong; D800 to DFFF are surrogates,
  // which UTF-8 may not encode. ED A0 80 decodes to D800 and is refused.
  if (length == 3 && (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) {
    return 0;
  }
  // The same overlong rule for four bytes, plus the upper end of Unicode: F4 90 80 80 decodes to
  // 0x110000, one too many.
  if (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)) return 0;
  return length;
}

// Expects a code point of at most 0x10FFFF that is no surrogate, which read_escape ensures. U+00E9
// becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token that the float parser found out of range is too
// large (rather than too small): the decimal exponent of its first
// significant digit decides.
bool exceeds_float_range(std::string_view token) {
  std::size_t index = token.starts_with('-') ? 1 : 0;
  long long lead = 0;
  bool found = false;
  std::size_t integer_start = index;
  while (index < token.size() && is_digit(token[index])) ++index;
  for (std::size_t k = integer_start; k < index && !found; ++k) {
    // The power of ten of the first nonzero digit: 0 for "1e400", 2 for "123".
    if (token[k] != '0') found = true, lead = static_cast<long long>(index - k) - 1;
  }
  if (index < token.size() && token[index] == '.') {
    ++index;
    for (long long place = 1; index < token.size() && is_digit(token[index]); ++index, ++place) {
      // After the point the places count down from -1, so "0.001" gives -3. A digit already found
      // before the point takes precedence.
      if (!found && token[index] != '0') found = true, lead = -place;
    }
  }
  long long exponent = 0;
  if (index < token.size() && (token[index] == 'e' || token[index] == 'E')) {
    ++index;
    const bool negative = index < token.size() && token[index] == '-';
    if (index < token.size() && (token[index] == '-' || token[index] == '+')) ++index;
    for (; index < token.size(); ++index) {
      // Digits stop counting once the exponent reaches a billion, so it stays under ten billion
      // and cannot overflow however long the token is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[index] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The sign is enough, because the token is already known to be out of range: "1e400" gives 0 +
  // 400 and is too large, "0.001e-400" gives -3 - 400 and is too small.
  return lead + exponent > 0;
}

}  // namespace

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::Negative:
      return "integer `" + std::to_string(number.signed_value) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + float_description(number.float_value) + "`";
}

Error TextReader::error_after(std::string_view message, std::size_t consumed) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') ++line, line_start = i + 1;
  }
  return Error{std::string(message), TextPlace{line, consumed - line_start}};
}

// Moves index over unescaped string bytes, checking control characters and
// UTF-8, and stops at the closing quote or a backslash, which it returns.
std::expected<unsigned char, Error> TextReader::scan_plain(std::size_t& index) {
  // Bytes are read as unsigned because a signed char would make non-ASCII bytes negative, and they
  // would pass for control characters.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  while (index < size) {
    const unsigned char c = bytes[index];
    // On success only index has moved; the caller has to bring pos_ up to date itself.
    if (c == '"' || c == '\\') return c;
    if (c < 0x20) {
      // One past the offending byte, since error() places a fault at the last byte consumed.
      pos_ = index + 1;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      ++index;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes + index, size - index);
    if (length == 0) {
      pos_ = index + 1;
      return std::unexpected(error("invalid unicode code point"));
    }
    index += length;
  }
  pos_ = size;
  return std::unexpected(error("EOF while parsing a string"));
}

// A string without escapes comes back as a view into the text, with no copy. The first backslash
// switches to scratch, and the view is then good only until scratch changes.
std::expected<std::string_view, Error> TextReader::read_string(std::string& scratch) {
  const std::size_t start = pos_;
  std::size_t index = pos_;
  auto stop = scan_plain(index);
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (*stop == '"') {
    pos_ = index + 1;
    return text_.substr(start, index - start);
  }
  scratch.assign(text_.data() + start, index - start);
  pos_ = index;
  // The slow path starts on the backslash itself, so its first scan finds an empty run and goes
  // straight to the escape.
  if (auto done = read_string_slow(scratch, index); !done) return std::unexpected(done.error());
  return std::string_view(scratch);
}

// The rest of a string holding escapes, decoded into scratch.
std::expected<void, Error> TextReader::read_string_slow(std::string& scratch, std::size_t start) {
  std::size_t index = start;
  for (;;) {
    const std::size_t run_start = index;
    auto stop = scan_plain(index);
    if (!stop) return std::unexpected(std::move(stop.error()));
    scratch.append(text_.data() + run_start, index - run_start);
    // read_escape works from pos_, not index, so the cursor must stand on the backslash here;
    // index is taken back from it afterwards.
    pos_ = index;
    if (*stop == '"') {
      ++pos_;
      return {};
    }
    if (auto escaped = read_escape(scratch); !escaped) return escaped;
    index = pos_;
  }
}

// Each character is consumed before it is judged, so "invalid escape" points at the bad digit
// itself. The digits 00e9 give 0xE9.
std::expected<std::uint32_t, Error> TextReader::read_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const int digit = hex_digit(text_[pos_++]);
    if (digit < 0) return std::unexpected(error("invalid escape"));
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// At a backslash inside a string.
std::expected<void, Error> TextReader::read_escape(std::string& scratch) {
  ++pos_;
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  const char kind = text_[pos_++];
  switch (kind) {
    case '"':
      scratch.push_back('"');
      return {};
    case '\\':
      scratch.push_back('\\');
      return {};
    case '/':
      scratch.push_back('/');
      return {};
    case 'b':
      scratch.push_back('\b');
      return {};
    case 'f':
      scratch.push_back('\f');
      return {};
    case 'n':
      scratch.push_back('\n');
      return {};
    case 'r':
      scratch.push_back('\r');
      return {};
    case 't':
      scratch.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  auto unit = read_hex4();
  if (!unit) return std::unexpected(unit.error());
  std::uint32_t code_point = *unit;
  // A low surrogate means something only right after a high one, so it cannot come first.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return std::unexpected(error("invalid unicode code point"));
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    if (pos_ + 2 > text_.size()) {
      // Moves to the end so that the error is placed at the last byte of the text.
      pos_ = text_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return std::unexpected(error("invalid unicode code point"));
    }
    pos_ += 2;
    auto low = read_hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error("invalid unicode code point"));
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(scratch, code_point);
  return {};
}

// Converts the token from start up to pos_, so the caller must have scanned all of it first.
// from_chars ignores the locale, which keeps the point a point.
std::expected<double, Error> TextReader::read_float(std::size_t start) {
  double value = 0.0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  const auto [end, failure] = std::from_chars(first, last, value);
  // from_chars reports overflow and underflow with the same code and leaves value alone, so the
  // token's own digits have to tell them apart.
  if (failure == std::errc::result_out_of_range) {
    if (exceeds_float_range(std::string_view(first, last))) {
      return std::unexpected(error("number out of range"));
    }
    // A number too small to represent becomes zero but keeps its sign: "-1e-400" gives -0.0.
    return *first == '-' ? -0.0 : 0.0;
  }
  if (failure != std::errc() || end != last) return std::unexpected(error("invalid number"));
  return value;
}

// Checks the token against the JSON grammar and gathers the integer part on the way; only what no
// 64-bit integer can hold exactly is converted again by read_float. The caller has already seen a
// '-' or a digit, so the first byte is read without a bounds test.
std::expected<Number, Error> TextReader::read_number() {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= size) return std::unexpected(error("invalid number"));
  if (!is_digit(text_[pos_])) {
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  std::uint64_t magnitude = 0;
  bool too_large = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros. In "01" the cursor is on the 1, not yet consumed, hence
    // peek_error.
    if (pos_ < size && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ < size && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so nothing wraps. After 1844674407370955161 a final 5 still fits
      // and gives the largest u64, while a 6 does not. The scan goes on regardless, because pos_
      // must reach the end of the token.
      if (too_large || magnitude > (kMax - digit) / 10) {
        too_large = true;
      } else {
        magnitude = magnitude * 10 + digit;
      }
    }
  }
  // An integer beyond 64 bits is not refused; it turns into a float and may lose low digits.
  bool is_float = too_large;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size) return std::unexpected(peek_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  Number number;
  // The magnitude of the smallest i64. "-9223372036854775808" stays an integer, and one further
  // from zero becomes a float.
  constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
  if (!is_float && !negative) {
    number.kind = Number::Kind::Unsigned;
    number.unsigned_value = magnitude;
    return number;
  }
  // "-0" is left out on purpose of this branch: an integer has no negative zero, so it goes on to
  // read_float and gives -0.0.
  if (!is_float && magnitude != 0 && magnitude <= kNegativeLimit) {
    number.kind = Number::Kind::Negative;
    // The subtraction wraps in unsigned arithmetic and the cast gives the negative number, so even
    // 2^63 works, which has no positive i64 to negate.
    number.signed_value = static_cast<std::int64_t>(0 - magnitude);
    return number;
  }
  auto value = read_float(start);
  if (!value) return std::unexpected(value.error());
  number.kind = Number::Kind::Float;
  number.float_value = *value;
  return number;
}

// The caller matched the first letter by peeking, so it is only stepped over. What follows the
// word is not looked at: "nullx" passes here, and the x is refused by whoever reads next.
std::expected<void, Error> TextReader::read_word(std::string_view word) {
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != word[i]) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Every branch assigns out, so whatever it held is replaced; that is how the last of several equal
// keys wins. After a failure out may hold a partial value, which parse discards.
std::expected<void, Error> TextReader::read_value(Value& out) {
  // Kept as an int so that the end of the text, -1, differs from every byte value.
  const int next = peek_after_whitespace();
  switch (next) {
    case kEndOfText:
      return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      out = nullptr;
      return read_word("null");
    case 't':
      out = true;
      return read_word("true");
    case 'f':
      out = false;
      return read_word("false");
    case '"': {
      advance();
      auto text = read_string(scratch_);
      if (!text) return std::unexpected(text.error());
      out = Value(Value::value_t::string);
      // Copies the characters into the value's own string, because the view may point into
      // scratch_, which the next string overwrites.
      out.get_ref<std::string&>().assign(*text);
      return {};
    }
    case '[':
      return read_array(out);
    case '{':
      return read_object(out);
    default:
      break;
  }
  if (next != '-' && !is_digit(static_cast<char>(next))) {
    return std::unexpected(peek_error("expected value"));
  }
  auto number = read_number();
  if (!number) return std::unexpected(number.error());
  switch (number->kind) {
    case Number::Kind::Unsigned:
      // The signedness of the assigned type picks the value's kind, which write_value and describe
      // later switch on.
      out = number->unsigned_value;
      break;
    case Number::Kind::Negative:
      out = number->signed_value;
      break;
    case Number::Kind::Float:
      out = number->float_value;
      break;
  }
  return {};
}

std::expected<void, Error> TextReader::read_array(Value& out) {
  // Entering before the bracket is consumed places a depth error on that bracket. The counter
  // starts at 128 and fails on reaching 0, so 127 nested levels are accepted. Error paths skip
  // leave(), as the first error ends the whole read.
  if (auto entered = enter(); !entered) return entered;
  advance();
  out = Value(Value::value_t::array);
  auto& elements = *out.get_ptr<Array*>();
  int next = peek_after_whitespace();
  if (next == ']') {
    advance();
    leave();
    return {};
  }
  if (next == kEndOfText) return std::unexpected(peek_error("EOF while parsing a list"));
  while (true) {
    // The element is added empty and filled in place, which saves moving a finished subtree. The
    // reference holds because this array does not grow again until the nested read returns.
    elements.emplace_back();
    if (auto element = read_value(elements.back()); !element) return element;
    next = peek_after_whitespace();
    if (next == ']') break;
    if (next == kEndOfText) return std::unexpected(peek_error("EOF while parsing a list"));
    if (next != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    advance();
    next = peek_after_whitespace();
    // A comma promises another element. In "[1,]" the bracket is the fourth byte, so the error
    // says column 4.
    if (next == ']') return std::unexpected(peek_error("trailing comma"));
    if (next == kEndOfText) return std::unexpected(peek_error("EOF while parsing a value"));
  }
  advance();
  leave();
  return {};
}

std::expected<void, Error> TextReader::read_object(Value& out) {
  if (auto entered = enter(); !entered) return entered;
  advance();
  out = Value(Value::value_t::object);
  auto& members = *out.get_ptr<Object*>();
  int next = peek_after_whitespace();
  if (next == '}') {
    advance();
    leave();
    return {};
  }
  if (next == kEndOfText) return std::unexpected(peek_error("EOF while parsing an object"));
  while (true) {
    // At the top of each turn next is the peeked byte where a key should start, on the first pass
    // and after each comma alike.
    if (next != '"') return std::unexpected(peek_error("key must be a string"));
    advance();
    auto key = read_string(scratch_);
    if (!key) return std::unexpected(key.error());
    // The key is copied before its value is read, since that read may reuse scratch_. For
    // {"a":1,"a":2} the second try_emplace finds the existing member, marks the key as repeated,
    // and the read below replaces 1 with 2.
    auto [slot, inserted] = members.try_emplace(std::string(*key));
    if (!inserted) members.mark_repeated(slot->first);
    next = peek_after_whitespace();
    if (next != ':') {
      return std::unexpected(
          peek_error(next == kEndOfText ? "EOF while parsing an object" : "expected `:`"));
    }
    advance();
    // Filling the slot directly works because later insertions in a std::map do not move its
    // entries.
    if (auto member = read_value(slot->second); !member) return member;
    next = peek_after_whitespace();
    if (next == '}') break;
    if (next == kEndOfText) return std::unexpected(peek_error("EOF while parsing an object"));
    if (next != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    advance();
    next = peek_after_whitespace();
    if (next == '}') return std::unexpected(peek_error("trailing comma"));
    if (next == kEndOfText) return std::unexpected(peek_error("EOF while parsing a value"));
  }
  advance();
  leave();
  return {};
}

}  // namespace detail

std::string Error::display() const {
  if (!place) return message;
  return message + " at line " + std::to_string(place->line) + " column " +
         std::to_string(place->column);
}

// The pretty form puts each field on its own indented line with a comma after every one, the last
// included; the short form stays on one line. Without a place both leave out line and column.
std::string Error::debug(bool pretty) const {
  std::string quoted = debug_string(message);
  if (!pretty) {
    if (!place) return "Error(" + quoted + ")";
    return "Error(" + quoted + ", line: " + std::to_string(place->line) +
           ", column: " + std::to_string(place->column) + ")";
  }
  std::string out = "Error(\n    " + quoted + ",\n";
  if (place) {
    out += "    line: " + std::to_string(place->line) + ",\n";
    out += "    column: " + std::to_string(place->column) + ",\n";
  }
  return out + ")";
}

std::expected<Value, Error> parse(std::string_view text) {
  detail::TextReader reader(text);
  Value value;
  if (auto read = reader.read_value(value); !read) return std::unexpected(read.error());
  // read_value stops right after the first value, so without this check "1 2" would parse as 1.
  if (auto finished = reader.finish(); !finished) return std::unexpected(finished.error());
  return value;
}

// Recurses once per nesting level and leaves commas, line breaks and indentation to the writer.
// Each key has to be written directly before its member.
void write_value(Writer& writer, const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      writer.boolean(value.get<bool>());
      return;
    case Value::value_t::number_integer:
      writer.i64(value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      writer.u64(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      writer.f64(value.get<double>());
      return;
    case Value::value_t::string:
      writer.string(value.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      writer.begin_array();
      for (const auto& element : value.get_ref<const Array&>()) write_value(writer, element);
      writer.end_array();
      return;
    case Value::value_t::object:
      writer.begin_object();
      for (const auto& [key, member] : value.get_ref<const Object&>()) {
        writer.key(key);
        write_value(writer, member);
      }
      writer.end_object();
      return;
    // Besides null this takes in the kinds nlohmann has beyond JSON, such as binary, which come
    // out as null too.
    default:
      writer.null();
      return;
  }
}

std::string to_text(const Value& value) {
  std::string out;
  Writer writer(out);
  write_value(writer, value);
  return out;
}

std::string to_pretty_text(const Value& value) {
  std::string out;
  Writer writer(out, Layout::Pretty);
  write_value(writer, value);
  return out;
}

// Scalars are shown with their value, strings escaped and quoted, but arrays and objects only by
// kind, so a message stays short however large they are.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + float_description(value.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + debug_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "null";
  }
}

}  // namespace korv::json
