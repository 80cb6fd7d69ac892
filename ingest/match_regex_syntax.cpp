// The pattern as the engine is given it. The engine reads the Perl-like
// syntax with three gaps, closed here by rewriting the pattern (never the
// searched text, so match offsets stay those of the pattern as written):
//   - counted repetitions are limited to 1000, also as the product of
//     counts nested in one another: larger ones are chained, x{2500} as
//     x{1000}x{1000}x{500}, so only the program's size can refuse them;
//   - (?<name>...) is spelt (?P<name>...);
//   - the x flag is unknown: its white space and # comments are dropped
//     here, for the flag's scope, outside classes and escapes.
// On the way \d \w \s and their negations are widened to Unicode.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "ingest/match_regex.hpp"

namespace korv {
namespace {

// The engine's largest count, for one repetition and for nested ones together.
constexpr std::uint64_t kCountLimit = 1000;
// The engine reads at most nine digits as a count; a longer run is literal.
constexpr std::size_t kCountDigits = 9;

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

// Bytes of the UTF-8 character that starts at `at` (one for a stray byte).
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// White space as verbose mode skips it: Unicode's Pattern_White_Space.
std::size_t pattern_space_length(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view wide :
       {"\xC2\x85", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.substr(at).starts_with(wide)) return wide.size();
  }
  return 0;
}

bool is_engine_meta(char c) {
  return std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos;
}

struct Count {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;  // none: unbounded
  std::size_t length = 0;            // of its text, braces included
};

// A count as the engine reads one: {n}, {n,} or {n,m}, digits without a
// leading zero. Anything else is a literal brace.
std::optional<Count> read_count(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  auto number = [&]() -> std::optional<std::uint64_t> {
    const std::size_t start = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - start;
    if (digits == 0 || digits > kCountDigits || (digits > 1 && text[start] == '0'))
      return std::nullopt;
    return std::stoull(std::string(text.substr(start, digits)));
  };
  Count count;
  auto min = number();
  if (!min) return std::nullopt;
  count.min = *min;
  count.max = *min;
  if (end < text.size() && text[end] == ',') {
    ++end;
    count.max.reset();
    if (end < text.size() && text[end] != '}') {
      auto max = number();
      if (!max) return std::nullopt;
      count.max = *max;
    }
  }
  if (end >= text.size() || text[end] != '}') return std::nullopt;
  count.length = end + 1 - at;
  return count;
}

std::string count_text(std::uint64_t min, std::optional<std::uint64_t> max) {
  std::string text = "{" + std::to_string(min);
  if (!max) return text + ",}";
  if (*max != min) text += "," + std::to_string(*max);
  return text + "}";
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view pattern) : in_(pattern) {}

  std::expected<std::string, std::string> run() {
    while (at_ < in_.size()) {
      if (verbose_ && skip_verbose_space()) continue;
      step();
      if (too_large_) return std::unexpected(size_limit_text());
    }
    return std::move(out_);
  }

 private:
  struct Group {
    std::size_t out_start;
    bool verbose_outside;
    std::uint64_t weight_outside;
  };

  bool skip_verbose_space() {
    if (in_[at_] == '#') {
      const std::size_t line_end = in_.find('\n', at_);
      at_ = line_end == std::string_view::npos ? in_.size() : line_end + 1;
      return true;
    }
    const std::size_t space = pattern_space_length(in_, at_);
    at_ += space;
    return space > 0;
  }

  void step() {
    const char c = in_[at_];
    switch (c) {
      case '\\':
        return escape();
      case '[':
        return char_class();
      case '(':
        return open_group();
      case ')':
        return close_group();
      case '{':
        return count();
      case '|':
      case '*':
      case '+':
      case '?':
        copy(1);
        atom_.reset();
        return;
      default:
        begin_atom(1);
        copy(char_length(in_, at_));
    }
  }

  // --- atoms

  void begin_atom(std::uint64_t weight) {
    atom_ = out_.size();
    atom_weight_ = weight;
    level_weight_ = std::max(level_weight_, weight);
  }

  void escape() {
    if (at_ + 1 >= in_.size()) return copy(1);  // the engine names a trailing backslash
    const char next = in_[at_ + 1];
    if (next == 'Q') return quoted();
    begin_atom(1);
    if (auto wide = widened(next, false); !wide.empty()) {
      out_ += wide;
      at_ += 2;
      return;
    }
    copy(escape_length(at_));
  }

  // \Q...\E: each character a literal of its own, so that a count after
  // \E takes the last one only, as the engine reads it.
  void quoted() {
    at_ += 2;
    while (at_ < in_.size() && !in_.substr(at_).starts_with("\\E")) {
      begin_atom(1);
      if (is_engine_meta(in_[at_])) out_ += '\\';
      copy(char_length(in_, at_));
    }
    if (at_ < in_.size()) at_ += 2;
  }

  // Bytes of the escape at `at`: braces of \p{..} and \x{..}, the engine's
  // up to three octal digits, else the backslash and one character.
  std::size_t escape_length(std::size_t at) const {
    const char kind = in_[at + 1];
    if ((kind == 'p' || kind == 'P' || kind == 'x') && at + 2 < in_.size() && in_[at + 2] == '{') {
      const std::size_t close = in_.find('}', at + 3);
      return close == std::string_view::npos ? in_.size() - at : close + 1 - at;
    }
    if (kind == 'p' || kind == 'P') return std::min<std::size_t>(3, in_.size() - at);
    if (kind == 'x' || (kind >= '0' && kind <= '7')) {
      std::size_t end = at + 2;
      const auto digit = [&](char c) {
        return kind == 'x' ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : c >= '0' && c <= '7';
      };
      while (end < in_.size() && end < at + 4 && digit(in_[end])) ++end;
      return end - at;
    }
    return 1 + char_length(in_, at + 1);
  }

  void char_class() {
    begin_atom(1);
    copy(1);
    if (at_ < in_.size() && in_[at_] == '^') copy(1);
    if (at_ < in_.size() && in_[at_] == ']') copy(1);  // a leading "]" belongs to the class
    while (at_ < in_.size()) {
      const char c = in_[at_];
      if (c == ']') return copy(1);
      if (c == '[' && in_.substr(at_ + 1).starts_with(':')) {
        const std::size_t close = in_.find(":]", at_ + 2);
        if (close != std::string_view::npos) {
          copy(close + 2 - at_);
          continue;
        }
      }
      if (c == '\\' && at_ + 1 < in_.size()) {
        if (auto wide = widened(in_[at_ + 1], true); !wide.empty()) {
          out_ += wide;
          at_ += 2;
        } else {
          copy(escape_length(at_));
        }
        continue;
      }
      copy(char_length(in_, at_));
    }
  }

  // --- groups and flags

  void open_group() {
    const std::string_view rest = in_.substr(at_);
    if (rest.starts_with("(?") && flag_group()) return;
    groups_.push_back({out_.size(), verbose_, level_weight_});
    level_weight_ = 1;
    atom_.reset();
    const bool named =
        rest.starts_with("(?<") && !rest.starts_with("(?<=") && !rest.starts_with("(?<!");
    const std::size_t start = out_.size();
    if (named) {
      out_ += "(?P<";
      at_ += 3;
    } else if (rest.starts_with("(?P<")) {
      copy(4);
    } else {
      copy(1);
      return;
    }
    const std::size_t close = in_.find('>', at_);
    copy(close == std::string_view::npos ? in_.size() - at_ : close + 1 - at_);
    names_.push_back({start, out_.size() - start});
  }

  // (?flags) and (?flags:...), with x taken out; false when what follows
  // "(?" is no flag list, which is then left to the engine to judge.
  bool flag_group() {
    std::size_t end = at_ + 2;
    while (end < in_.size() &&
           (std::isalpha(static_cast<unsigned char>(in_[end])) || in_[end] == '-'))
      ++end;
    if (end >= in_.size() || (in_[end] != ')' && in_[end] != ':')) return false;
    const std::string_view flags = in_.substr(at_ + 2, end - at_ - 2);
    const bool opens = in_[end] == ':';
    if (opens) {
      groups_.push_back({out_.size(), verbose_, level_weight_});
      level_weight_ = 1;
    }
    atom_.reset();
    if (flags.find('x') == std::string_view::npos) {
      copy(end + 1 - at_);
      return true;
    }
    std::string on, off;
    bool negated = false;
    for (char flag : flags) {
      if (flag == '-') {
        negated = true;
      } else if (flag == 'x') {
        verbose_ = !negated;
      } else {
        (negated ? off : on) += flag;
      }
    }
    std::string kept = on + (off.empty() ? "" : "-" + off);
    if (opens) {
      out_ += "(?" + kept + ":";
    } else if (!kept.empty()) {
      out_ += "(?" + kept + ")";
    }
    at_ = end + 1;
    return true;
  }

  void close_group() {
    copy(1);
    if (groups_.empty()) {  // the engine names the unmatched parenthesis
      atom_.reset();
      return;
    }
    const Group group = groups_.back();
    groups_.pop_back();
    const std::uint64_t inner = level_weight_;
    verbose_ = group.verbose_outside;
    level_weight_ = group.weight_outside;
    begin_atom(inner);
    atom_ = group.out_start;
  }

  // --- counted repetition

  void count() {
    const auto read = read_count(in_, at_);
    if (!read) {
      // Escaped, so that blanks dropped around it cannot make it a count.
      begin_atom(1);
      out_ += "\\{";
      ++at_;
      return;
    }
    std::size_t length = read->length;
    const bool lazy = at_ + length < in_.size() && in_[at_ + length] == '?';
    if (lazy) ++length;
    const bool operator_follows =
        at_ + length < in_.size() &&
        (std::string_view("*+?").find(in_[at_ + length]) != std::string_view::npos ||
         read_count(in_, at_ + length));
    const bool ordered = !read->max || read->min <= *read->max;
    if (!atom_ || operator_follows || !ordered) {
      // Not a count the engine takes: its own message names it.
      copy(length);
      atom_.reset();
      return;
    }
    const std::uint64_t piece = kCountLimit / atom_weight_;
    if (read->max ? *read->max <= piece : read->min <= piece) {
      copy(length);
      const std::uint64_t repeats = read->max.value_or(read->min);
      level_weight_ = std::max(level_weight_, atom_weight_ * std::max<std::uint64_t>(repeats, 1));
    } else {
      chain(*read, piece, lazy);
      at_ += length;
    }
    atom_.reset();
  }

  // The atom repeated by pieces of at most `piece` each, whose bounds add
  // up to the count's: x{0,2500} is x{0,1000}x{0,1000}x{0,500}, x{2500,}
  // is x{1000}x{1000}x{500,}.
  void chain(const Count& count, std::uint64_t piece, bool lazy) {
    const std::string atom = out_.substr(*atom_);
    out_.resize(*atom_);
    const std::uint64_t pieces =
        count.max ? (*count.max + piece - 1) / piece : (count.min - 1) / piece + 1;
    if (out_.size() + pieces * (atom.size() + 2 * kCountDigits + 4) > kRegexSizeLimit) {
      too_large_ = true;
      return;
    }
    // A name may be given once: the first copy keeps it, the others group
    // without one (from the back, so that earlier offsets hold).
    std::string unnamed = atom;
    for (auto name = names_.rbegin(); name != names_.rend() && name->start >= *atom_; ++name) {
      unnamed.replace(name->start - *atom_, name->length, "(?:");
    }
    std::uint64_t min_left = count.min;
    std::uint64_t max_left = count.max.value_or(0);
    for (std::uint64_t index = 0; index < pieces; ++index) {
      const bool last = index + 1 == pieces;
      std::optional<std::uint64_t> max = piece;
      if (count.max) {
        max = std::min(piece, max_left);
        max_left -= *max;
      } else if (last) {
        max.reset();
      }
      const std::uint64_t min = max ? std::min(*max, min_left) : min_left;
      min_left -= min;
      out_ += index == 0 ? atom : unnamed;
      out_ += count_text(min, max);
      if (lazy) out_ += '?';
    }
    level_weight_ = std::max(level_weight_, atom_weight_ * piece);
  }

  void copy(std::size_t length) {
    out_.append(in_.substr(at_, length));
    at_ += length;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
  struct Name {
    std::size_t start;
    std::size_t length;
  };

  std::vector<Group> groups_;
  std::vector<Name> names_;  // named group openings in out_, in order
  bool verbose_ = false;
  bool too_large_ = false;
  std::optional<std::size_t> atom_;  // where the last atom starts in out_
  std::uint64_t atom_weight_ = 1;    // product of the counts nested in it
  std::uint64_t level_weight_ = 1;   // largest such product in the open group
};

}  // namespace

std::string size_limit_text() {
  return "Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes.";
}

std::expected<std::string, std::string> engine_pattern(std::string_view pattern) {
  return Rewriter(pattern).run();
}

}  // namespace korv
