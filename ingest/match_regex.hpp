#pragma once

// The one regular-expression engine of the ingest: template match patterns,
// skip-lines-to patterns and header matching all compile through here, so
// they share one syntax and one size limit, and every search runs in time
// linear in the searched text.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korv {

// Byte range [begin, end) of a match within the searched text.
struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

class MatchRegex {
 public:
  // The engine's own error text on failure; a pattern whose program would
  // exceed the size limit gives "Compiled regex exceeds size limit of
  // 10485760 bytes.".
  static std::expected<MatchRegex, std::string> compile(std::string_view pattern);

  MatchRegex(MatchRegex&&) noexcept;
  MatchRegex& operator=(MatchRegex&&) noexcept;
  ~MatchRegex();

  // The leftmost match (the first alternative wins among those starting there).
  std::optional<MatchSpan> search(std::string_view text) const;
  bool matches(std::string_view text) const { return search(text).has_value(); }

 private:
  struct Compiled;
  explicit MatchRegex(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

inline constexpr std::size_t kRegexSizeLimit = 10485760;

// "Compiled regex exceeds size limit of 10485760 bytes."
std::string size_limit_text();

// The pattern rewritten into the engine's own syntax, as handed to it:
// counts above the engine's limit chained, (?<name>) named as the engine
// names it, the x flag's blanks and comments dropped, \d \w \s widened to
// Unicode. Fails only with the size-limit text. Exposed for tests.
std::expected<std::string, std::string> engine_pattern(std::string_view pattern);

}  // namespace korv
