#pragma once

// The bearer token of the MCP endpoint: 32 random bytes as 43 characters of
// URL-safe base64.

#include <cstdint>
#include <span>
#include <string>

namespace korv {

// A new token from the kernel's random source; each call is independent.
// A failing random source ends the process: no weaker token is ever made.
std::string generate_token();

// Base64 with the URL- and file-name-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace korv
