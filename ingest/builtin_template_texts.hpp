#pragma once

// The YAML texts of ingest/templates/, embedded when the program is built.

#include <span>
#include <string_view>

namespace korv {

std::span<const std::string_view> builtin_template_texts();

}  // namespace korv
