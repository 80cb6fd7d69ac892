#pragma once

// The bearer token of the MCP endpoint: 32 random bytes as 43 characters of
// URL-safe base64.

#include <string>

namespace korv {

// A new token from the kernel's random source; each call is independent.
// A failing random source ends the process: no weaker token is ever made.
std::string generate_token();

}  // namespace korv
