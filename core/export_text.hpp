#pragma once

// The cell forms of the layer exports: numbers in the plain message form
// (core/json_write.hpp) and times as RFC 3339 UTC with milliseconds.

#include <cstdint>
#include <optional>
#include <string>

namespace korv {

// "2024-05-01T12:00:00.250Z"; years outside 0..9999 carry a sign and at
// least four digits (+10000, -0001). Empty when absent, or when the date
// lies outside the years -262144..262143.
std::string export_time_text(std::optional<std::int64_t> ms);
void append_export_time_text(std::string& out, std::optional<std::int64_t> ms);

// The plain number form, empty when absent.
std::string optional_number_text(std::optional<double> value);
void append_optional_number_text(std::string& out, std::optional<double> value);

}  // namespace korv
