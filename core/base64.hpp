#pragma once

// Base64 with the standard alphabet (A-Z a-z 0-9 + /), padded with "=",
// without line breaks or any prefix.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korv {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Appends the encoding of `bytes`. Pieces whose lengths are multiples of
// three append to exactly the encoding of their concatenation.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// The URL-safe form: "-" and "_" in place of "+" and "/", without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict standard base64: the "=" padding required, no white space or
// other byte outside the alphabet, the unused bits of the last symbol zero.
// The error names the fault and its offset.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

// The length of the encoding of `byte_count` bytes.
constexpr std::size_t base64_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

}  // namespace korv
