#include "ingest/match_regex.hpp"

#include <re2/re2.h>

namespace korv {
namespace {

// The engine keeps about two thirds of max_mem for the program itself.
constexpr std::int64_t kEngineMemory = 15 << 20;

std::string_view widened(char escape, bool in_class) {
  switch (escape) {
    case 'd':
      return "\\p{Nd}";
    case 'D':
      return "\\P{Nd}";
    case 'w':
      return in_class ? "\\p{L}\\p{M}\\p{Nd}\\p{Pc}" : "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]";
    case 's':
      return in_class ? "\\s\\p{Z}\\x{85}" : "[\\s\\p{Z}\\x{85}]";
    // A negated union cannot be spliced into a class; those stay ASCII there.
    case 'W':
      return in_class ? "\\W" : "[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}]";
    case 'S':
      return in_class ? "\\S" : "[^\\s\\p{Z}\\x{85}]";
    default:
      return {};
  }
}

RE2::Options engine_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_longest_match(false);
  options.set_perl_classes(true);
  options.set_dot_nl(false);
  options.set_log_errors(false);
  options.set_max_mem(kEngineMemory);
  return options;
}

}  // namespace

std::string widen_perl_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  bool quoting = false;  // inside \Q...\E everything is literal
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (quoting) {
      if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'E') quoting = false;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 'Q') quoting = true;
      const std::string_view replacement = widened(next, in_class);
      if (replacement.empty()) {
        out += c;
        out += next;
      } else {
        out += replacement;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A leading "^" and a leading "]" belong to the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(pattern.substr(i, close + 2 - i));
        i = close + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

struct MatchRegex::Compiled {
  explicit Compiled(const std::string& pattern) : re(pattern, engine_options()) {}
  RE2 re;
};

MatchRegex::MatchRegex(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
MatchRegex::MatchRegex(MatchRegex&&) noexcept = default;
MatchRegex& MatchRegex::operator=(MatchRegex&&) noexcept = default;
MatchRegex::~MatchRegex() = default;

std::expected<MatchRegex, std::string> MatchRegex::compile(std::string_view pattern) {
  auto compiled = std::make_unique<Compiled>(widen_perl_classes(pattern));
  if (compiled->re.ok()) return MatchRegex(std::move(compiled));
  if (compiled->re.error_code() == RE2::ErrorPatternTooLarge) {
    return std::unexpected("Compiled regex exceeds size limit of " +
                           std::to_string(kRegexSizeLimit) + " bytes.");
  }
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
