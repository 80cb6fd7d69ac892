#include "core/utf8.hpp"

namespace korv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of the well-formed sequence at `pos`, or 0 when invalid; `valid_prefix`
// then counts the bytes that still belong to the maximal invalid subsequence.
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t& valid_prefix) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= bytes.size()) return 0;
    const auto next = static_cast<unsigned char>(bytes[pos + k]);
    const bool in_range = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return 0;
    valid_prefix = k + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, pos, prefix);
    if (length == 0) {
      const auto lead = static_cast<unsigned char>(bytes[pos]);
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
      pos += prefix;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return text;
}

}  // namespace korv
