#pragma once

#include <optional>
#include <string>

#include "core/text_place.hpp"

namespace korv::json {

// A failure of the JSON reader or of a decoder reading JSON: the message, and
// where it lies when read from text.
struct Error {
  std::string message;
  std::optional<TextPlace> place;

  // "trailing comma at line 1 column 4"; the message alone when unplaced.
  std::string display() const;
  // Error("trailing comma", line: 1, column: 4)
  std::string debug(bool pretty = false) const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace korv::json
