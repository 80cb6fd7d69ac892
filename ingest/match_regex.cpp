/*
 * Compiles patterns with RE2 and reports the leftmost match as byte offsets. A pattern first goes
 * through engine_pattern, and compile hands out an object only when RE2 accepted the result.
 * Compiled hides the RE2 type from users of the class.
 */
#include "ingest/match_regex.hpp"

#include <re2/re2.h>

namespace korv {
namespace {

// The engine keeps about two thirds of max_mem for the program itself.
constexpr std::int64_t kEngineMemory = 15 << 20;

RE2::Options engine_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_longest_match(false);
  options.set_perl_classes(true);
  options.set_dot_nl(false);
  options.set_log_errors(false);
  // Two thirds of 15 << 20, or 15728640, is 10485760, the limit size_limit_text reports; change
  // both together.
  options.set_max_mem(kEngineMemory);
  return options;
}

}  // namespace

struct MatchRegex::Compiled {
  explicit Compiled(const std::string& pattern) : re(pattern, engine_options()) {}
  RE2 re;
};

MatchRegex::MatchRegex(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
// Defaulted here, where Compiled is complete, as unique_ptr needs to destroy it. A moved-from
// object holds null and must not be searched.
MatchRegex::MatchRegex(MatchRegex&&) noexcept = default;
MatchRegex& MatchRegex::operator=(MatchRegex&&) noexcept = default;
MatchRegex::~MatchRegex() = default;

std::expected<MatchRegex, std::string> MatchRegex::compile(std::string_view pattern) {
  auto rewritten = engine_pattern(pattern);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  auto compiled = std::make_unique<Compiled>(*rewritten);
  if (compiled->re.ok()) return MatchRegex(std::move(compiled));
  // Gives the same text as a refusal by engine_pattern.
  if (compiled->re.error_code() == RE2::ErrorPatternTooLarge) return std::unexpected(size_limit_text());
  return std::unexpected(compiled->re.error());
}

std::optional<MatchSpan> MatchRegex::search(std::string_view text) const {
  re2::StringPiece match;
  const re2::StringPiece subject(text.data(), text.size());
  if (!compiled_->re.Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  const auto begin = static_cast<std::size_t>(match.data() - subject.data());
  return MatchSpan{begin, begin + match.size()};
}

}  // namespace korv
