#pragma once

// The structural debug form shared by the error types:
//   Name(a, b)            Name { x: 1, y: 2 }
// and, pretty, one payload a line, indented by four blanks, each followed by
// a comma, the closing bracket on a line of its own.

#include <initializer_list>
#include <string>
#include <string_view>

namespace korv::debug_form {

struct Field {
  std::string_view name;
  std::string value;
};

std::string tuple(std::string_view name, std::initializer_list<std::string> payloads, bool pretty);
std::string record(std::string_view name, std::initializer_list<Field> fields, bool pretty);

}  // namespace korv::debug_form
