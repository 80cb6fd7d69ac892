/*
 * Checks, decodes and trims UTF-8 held as raw bytes. The public functions share one step that
 * measures the sequence at a position, returns 0 when it is malformed, and tells how many bytes
 * still looked right. Callers differ in what they do with a malformed sequence: stop and report
 * it, end the trim there, or put U+FFFD in its place.
 */
#include "core/utf8.hpp"

namespace korv {
namespace {

// U+FFFD in its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of the well-formed sequence at `pos`, or 0 when invalid; `valid_prefix`
// then counts the bytes that still belong to the maximal invalid subsequence.
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t& valid_prefix) {
  // The caller must pass a position inside the text, since the lead byte is read without a check.
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte alone; later bytes may be anything from 80 to BF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A second byte below A0 would encode a value that fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    // Above 9F the sequence would be a surrogate, U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Below 90 the value would fit in three bytes.
    if (lead == 0xF0) low = 0x90;
    // Above 8F the value would exceed U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= bytes.size()) return 0;
    const auto next = static_cast<unsigned char>(bytes[pos + k]);
    const bool in_range = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return 0;
    // Grows only after a byte has passed, so E2 82 28 fails with a prefix of 2.
    valid_prefix = k + 1;
  }
  return length;
}

// The code point of the well-formed sequence `bytes[pos, pos + length)`.
char32_t decode_sequence(std::string_view bytes, std::size_t pos, std::size_t length) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  // The shift leaves the payload bits of the lead: 1F for two bytes, 0F for three, 07 for four.
  // For C3 A9 the lead gives 3, and 3 shifted by 6 with 29 added in hex is E9.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(bytes[pos + k]) & 0x3F);
  }
  return code;
}

}  // namespace

// The range from U+2000 ends at U+200A, so the zero width space U+200B counts as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t prefix = 0;
  std::size_t first = 0;
  while (first < text.size()) {
    const std::size_t length = sequence_length(text, first, prefix);
    if (length == 0 || !is_white_space(decode_sequence(text, first, length))) break;
    first += length;
  }
  std::size_t end = text.size();
  while (end > first) {
    // The sequence ending at `end` starts at the last lead byte before it.
    std::size_t start = end - 1;
    while (start > first && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = sequence_length(text, start, prefix);
    // The sequence must end exactly at `end`. A stray continuation byte or a cut sequence gives
    // another length or 0, and stays as text.
    if (length != end - start || !is_white_space(decode_sequence(text, start, length))) break;
    end = start;
  }
  return text.substr(first, end - first);
}

std::vector<Utf8Scalar> utf8_scalars(std::string_view text) {
  std::vector<Utf8Scalar> scalars;
  // No scalar takes less than one byte, so the byte count is enough and the vector never
  // reallocates.
  scalars.reserve(text.size());
  std::size_t prefix = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at, prefix);
    if (length == 0) {
      scalars.push_back({0xFFFD, at, 1});
      ++at;
    } else {
      scalars.push_back({decode_sequence(text, at, length), at, length});
      at += length;
    }
  }
  return scalars;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, pos, prefix);
    if (length == 0) {
      const auto lead = static_cast<unsigned char>(bytes[pos]);
      // Needed because a byte such as FF at the very end also has a prefix that reaches the end,
      // yet no further input could complete it.
      const bool lead_is_valid = lead >= 0xC2 && lead <= 0xF4;
      // A good lead whose sequence runs past the end is cut short, not wrong.
      if (lead_is_valid && pos + prefix == bytes.size()) return Utf8Fault{pos, std::nullopt};
      return Utf8Fault{pos, prefix};
    }
    pos += length;
  }
  return std::nullopt;
}

std::string Utf8Fault::display() const {
  if (!invalid_length) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(*invalid_length) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, pos, prefix);
    if (length == 0) {
      text += kReplacement;
      // The prefix is at least 1, so the loop always advances. F0 9F 98 28 becomes one replacement
      // followed by the 28 as ordinary text.
      pos += prefix;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return text;
}

}  // namespace korv
