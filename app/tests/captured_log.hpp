#pragma once

// Standard output, where the log writes, kept while alive, for the tests
// that count log lines.

#include <cstddef>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace korv::testing {

class CapturedLog {
 public:
  CapturedLog() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedLog() { std::cout.rdbuf(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::size_t count(const std::string& needle) const {
    const std::string all = text_.str();
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

}  // namespace korv::testing
