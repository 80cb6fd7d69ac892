/*
 * Builds the debug texts from parts the caller has already rendered, adding only the name,
 * separators and brackets, so a pretty text nested in another is simply shifted right as a whole.
 */
#include "core/debug_form.hpp"

namespace korv::debug_form {
namespace {

// Nested pretty output moves its continuation lines four blanks further in.
std::string indent_inner(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    // The first line gets no blanks here, because the callers write its newline and indent
    // themselves.
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string tuple(std::string_view name, std::initializer_list<std::string> payloads, bool pretty) {
  std::string out(name);
  out += '(';
  bool first = true;
  for (const std::string& payload : payloads) {
    if (pretty) {
      out += "\n    " + indent_inner(payload) + ",";
    } else {
      if (!first) out += ", ";
      out += payload;
    }
    first = false;
  }
  if (pretty) out += '\n';
  out += ')';
  return out;
}

std::string record(std::string_view name, std::initializer_list<Field> fields, bool pretty) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const Field& field : fields) {
    if (pretty) {
      out += "\n    " + std::string(field.name) + ": " + indent_inner(field.value) + ",";
    } else {
      // With no fields neither separator is written, and the compact text is "Name { }".
      out += first ? " " : ", ";
      out += std::string(field.name) + ": " + field.value;
    }
    first = false;
  }
  out += pretty ? "\n}" : " }";
  return out;
}

}  // namespace korv::debug_form
