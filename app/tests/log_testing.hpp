#pragma once

// Reading back what the logger wrote to a captured standard output.

#include <string>
#include <string_view>
#include <vector>

namespace korv::testing {

// "LEVEL message" of every line written under `target`, in order.
inline std::vector<std::string> log_lines(std::string_view output, std::string_view target) {
  const std::string tag = "][" + std::string(target) + "][";
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (const auto at = line.find(tag); line.starts_with("[") && at != std::string_view::npos) {
      const std::string_view rest = line.substr(at + tag.size());
      const auto close = rest.find("] ");
      if (close != std::string_view::npos) {
        found.push_back(std::string(rest.substr(0, close)) + " " + std::string(rest.substr(close + 2)));
      }
    }
    start = end + 1;
  }
  return found;
}

}  // namespace korv::testing
