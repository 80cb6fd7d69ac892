#pragma once

// A shell that drops every event, so a benchmark times the work alone.

#include <string_view>

#include "app/shell.hpp"

namespace korv::bench {

class SilentShell final : public Shell {
 public:
  void emit_event(std::string_view, std::string_view) override {}
};

}  // namespace korv::bench
