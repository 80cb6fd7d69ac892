// The decoder source that reads JSON text directly: keys in text order, so a
// repeated key is seen, and every failure placed in the text: a fault at an
// unread byte at that byte, one found after reading a token at its last byte.

#include <vector>

#include "core/decode.hpp"
#include "core/json_text.hpp"

namespace korv::decode {
namespace {

using json::detail::kEndOfText;
using json::detail::Number;

// Decodes by peeking one byte to choose a path, then consuming a whole token. A value read goes
// through prepare(), which also takes the colon that next_key() leaves behind. begin_record(),
// begin_list() and begin_map() push a frame; the next_key() that returns nothing, the
// next_element() that returns false, or end_array() pops it. Calls must therefore nest as the text
// does.
class JsonTextSource final : public Source {
 public:
  explicit JsonTextSource(std::string_view text) : reader_(text) {}

  Status read_string(std::string& out) override {
    auto next = prepare();
    if (!next) return fail(next);
    if (*next != '"') return refuse_peeked(*next, "a string");
    reader_.advance();
    auto text = reader_.read_string(scratch_);
    if (!text) return fail(text);
    // Copied out because the text may lie in scratch_, which the next string read reuses.
    out.assign(*text);
    return {};
  }

  Status read_bool(bool& out) override {
    auto next = prepare();
    if (!next) return fail(next);
    if (*next != 't' && *next != 'f') return refuse_peeked(*next, "a boolean");
    // The first byte settles the value and read_word() then checks the rest, so out is already set
    // when a word such as `tru` is refused.
    out = *next == 't';
    return lift(reader_.read_word(out ? "true" : "false"));
  }

  Status read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) override {
    auto number = read_number(expected);
    if (!number) return fail(number);
    // Two different refusals: a Float is the wrong type, while a negative or too large integer is
    // the right type with a bad value. With max 255, 300 is reported as an invalid value.
    if (number->kind == Number::Kind::Float) return refuse(describe(*number), expected);
    if (number->kind == Number::Kind::Unsigned && number->unsigned_value <= max) {
      out = number->unsigned_value;
      return {};
    }
    return std::unexpected(placed(message::invalid_value(describe(*number), expected)));
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                     std::int64_t& out) override {
    auto number = read_number(expected);
    if (!number) return fail(number);
    switch (number->kind) {
      case Number::Kind::Float:
        return refuse(describe(*number), expected);
      case Number::Kind::Unsigned:
        // The cast needs max to be zero or more; a negative one would become a huge bound. With
        // -128 and 127, 200 fails here and -129 fails against min below.
        if (number->unsigned_value <= static_cast<std::uint64_t>(max)) {
          out = static_cast<std::int64_t>(number->unsigned_value);
          return {};
        }
        break;
      case Number::Kind::Negative:
        if (number->signed_value >= min) {
          out = number->signed_value;
          return {};
        }
        break;
    }
    return std::unexpected(placed(message::invalid_value(describe(*number), expected)));
  }

  Status read_float(std::string_view expected, double& out) override {
    auto number = read_number(expected);
    if (!number) return fail(number);
    switch (number->kind) {
      case Number::Kind::Unsigned:
        // Integers are accepted for a float and rounded where double cannot hold them:
        // 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(number->unsigned_value);
        break;
      case Number::Kind::Negative:
        out = static_cast<double>(number->signed_value);
        break;
      case Number::Kind::Float:
        out = number->float_value;
        break;
    }
    return {};
  }

  Result<bool> take_null() override {
    auto next = prepare();
    if (!next) return std::unexpected(std::move(next.error()));
    // On false the value is still unread but its colon is gone, so the caller must read or skip it
    // before next_key(), which no longer knows that a value is waiting.
    if (*next != 'n') return false;
    if (auto word = reader_.read_word("null"); !word) return std::unexpected(convert(word.error()));
    return true;
  }

  // A string naming the value, or an object whose one key names it with null
  // content; any other shape is not a value here.
  Result<std::size_t> read_variant(std::span<const std::string_view> names) override {
    auto next = prepare();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == '"') {
      reader_.advance();
      return variant_named(names);
    }
    if (*next != '{') return std::unexpected(peek_fault("expected value"));
    // Balanced by the leave() below. No frame is pushed, since the single member is read here and
    // not through next_key().
    if (auto entered = reader_.enter(); !entered) return std::unexpected(convert(entered.error()));
    reader_.advance();
    auto index = read_variant_member(names);
    if (!index) return index;
    // Only one member may stand in the object: in {"a": null, "b": null} the comma is met here and
    // gives "expected value".
    const int closing = reader_.peek_after_whitespace();
    if (closing == '}') {
      reader_.advance();
      reader_.leave();
      return index;
    }
    return std::unexpected(convert(
        reader_.error(closing == kEndOfText ? "EOF while parsing an object" : "expected value")));
  }

  Status read_value(json::Value& out) override {
    if (auto next = prepare(); !next) return fail(next);
    return lift(reader_.read_value(out));
  }

  Status skip_value() override {
    // The value is parsed in full and dropped, so a fault inside a skipped value still fails the
    // decode.
    json::Value ignored;
    return read_value(ignored);
  }

  Result<Shape> begin_record(std::string_view name) override {
    auto next = prepare();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != '[' && *next != '{') {
      // refuse_peeked() returns a failure on every path, so error() can be taken without a check.
      return std::unexpected(refuse_peeked(*next, message::record_text(name)).error());
    }
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    // The shape tells the caller how to go on: next_key() for an object, next_element() and
    // end_array() for an array.
    return *next == '{' ? Shape::Object : Shape::Array;
  }

  Status begin_list() override {
    auto next = prepare();
    if (!next) return fail(next);
    if (*next != '[') return refuse_peeked(*next, "a sequence");
    return open();
  }

  Status begin_map() override {
    auto next = prepare();
    if (!next) return fail(next);
    if (*next != '{') return refuse_peeked(*next, "a map");
    return open();
  }

  Result<std::optional<std::string_view>> next_key() override {
    if (pending_colon_) {
      // The previous value was never read: skip it.
      if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
    }
    // Taken only after the skip above, and from the innermost open container; once the closing
    // brace has been returned as an empty key, the frame is gone and another call would act on the
    // enclosing one.
    bool& first = frames_.back().first;
    int next = reader_.peek_after_whitespace();
    if (next == '}') {
      close();
      return std::optional<std::string_view>();
    }
    // A comma counts only after a member. In `{,` it falls through to "key must be a string", and
    // in `{"a":1,}` the brace after the comma is a trailing comma.
    if (next == ',' && !first) {
      reader_.advance();
      next = reader_.peek_after_whitespace();
      if (next == '}') return std::unexpected(peek_fault("trailing comma"));
      if (next == kEndOfText) return std::unexpected(peek_fault("EOF while parsing a value"));
    } else if (next == kEndOfText) {
      return std::unexpected(peek_fault("EOF while parsing an object"));
    } else if (!first) {
      return std::unexpected(peek_fault("expected `,` or `}`"));
    }
    first = false;
    if (next != '"') return std::unexpected(peek_fault("key must be a string"));
    reader_.advance();
    // Keys have their own scratch, so reading a string value does not overwrite the current key.
    // The next key read may, including one in a nested object.
    auto key = reader_.read_string(key_scratch_);
    if (!key) return std::unexpected(convert(key.error()));
    // The colon is left for prepare(), so a missing one is reported when the value is read or
    // skipped.
    pending_colon_ = true;
    return std::optional<std::string_view>(*key);
  }

  Result<bool> next_element() override {
    bool& first = frames_.back().first;
    int next = reader_.peek_after_whitespace();
    if (next == ']') {
      close();
      return false;
    }
    if (next == ',' && !first) {
      reader_.advance();
      next = reader_.peek_after_whitespace();
      if (next == ']') return std::unexpected(peek_fault("trailing comma"));
      if (next == kEndOfText) return std::unexpected(peek_fault("EOF while parsing a value"));
    } else if (next == kEndOfText) {
      return std::unexpected(peek_fault("EOF while parsing a list"));
    } else if (!first) {
      return std::unexpected(peek_fault("expected `,` or `]`"));
    }
    // Unlike a key, the element's first byte is not checked here: for `[,` this returns true, and
    // a typed read such as read_string() then refuses the comma with "expected value".
    first = false;
    return true;
  }

  // For a caller that has read as many elements as it wants and needs the array to end there. With
  // two wanted, `[1,2,3]` fails at the 3 as trailing characters and `[1,2,]` as a trailing comma.
  Status end_array() override {
    int next = reader_.peek_after_whitespace();
    if (next == ']') {
      close();
      return {};
    }
    if (next == kEndOfText) return std::unexpected(peek_fault("EOF while parsing a list"));
    if (next == ',') {
      reader_.advance();
      if (reader_.peek_after_whitespace() == ']')
        return std::unexpected(peek_fault("trailing comma"));
    }
    return std::unexpected(peek_fault("trailing characters"));
  }

  Error error(std::string message) override { return placed(std::move(message)); }

  // Called once, after the outermost value has decoded.
  Status finish() { return lift(reader_.finish()); }

 private:
  struct Frame {
    // True until the first key or element, which is the only one that needs no comma before it.
    bool first = true;
  };

  // The place is carried over unchanged, so run_on_json_text() can hand it back; the middle member
  // stays empty.
  static Error convert(json::Error error) {
    return Error{std::move(error.message), {}, error.place};
  }
  static Status lift(std::expected<void, json::Error> done) {
    if (!done) return std::unexpected(convert(std::move(done.error())));
    return {};
  }
  template <class T>
  static Status fail(std::expected<T, Error>& failed) {
    return std::unexpected(std::move(failed.error()));
  }
  template <class T>
  static Status fail(std::expected<T, json::Error>& failed) {
    return std::unexpected(convert(std::move(failed.error())));
  }

  // For a token already consumed, where peek_fault() is for a byte still unread; swapping them
  // would shift the reported place.
  Error placed(std::string message) const { return convert(reader_.error(message)); }
  Error peek_fault(std::string_view message) const { return convert(reader_.peek_error(message)); }

  // Before a value: the colon after a key, then whitespace. The next byte.
  Result<int> prepare() {
    int next = reader_.peek_after_whitespace();
    if (pending_colon_) {
      // Cleared before the check, so the colon is asked for once per key. For `"a" : 5` the first
      // peek sees the colon and the second the 5, which is returned but not consumed.
      pending_colon_ = false;
      if (next != ':') {
        return std::unexpected(
            peek_fault(next == kEndOfText ? "EOF while parsing an object" : "expected `:`"));
      }
      reader_.advance();
      next = reader_.peek_after_whitespace();
    }
    if (next == kEndOfText) return std::unexpected(peek_fault("EOF while parsing a value"));
    return next;
  }

  Status open() {
    // Asked before the bracket is consumed or a frame pushed, so a failure leaves both as they
    // were. close() undoes all three steps.
    if (auto entered = reader_.enter(); !entered) return lift(entered);
    reader_.advance();
    frames_.push_back(Frame{});
    return {};
  }

  void close() {
    reader_.advance();
    reader_.leave();
    frames_.pop_back();
  }

  // A value that does not fit: read it to describe it, placed after it (a
  // container is described without being read).
  Status refuse_peeked(int next, std::string_view expected) {
    // `next` must be the byte still unread. A broken token reports its own fault rather than a
    // type mismatch: `nul` fails as a word, not as an unexpected null.
    switch (next) {
      case '[':
        return refuse("sequence", expected);
      case '{':
        return refuse("map", expected);
      case 'n':
        if (auto word = reader_.read_word("null"); !word) return lift(word);
        return refuse("null", expected);
      case 't':
      case 'f':
        if (auto word = reader_.read_word(next == 't' ? "true" : "false"); !word) return lift(word);
        return refuse(next == 't' ? "boolean `true`" : "boolean `false`", expected);
      case '"': {
        reader_.advance();
        auto text = reader_.read_string(scratch_);
        if (!text) return fail(text);
        return refuse("string " + json::debug_string(*text), expected);
      }
      default:
        break;
    }
    if (next == '-' || (next >= '0' && next <= '9')) {
      auto number = reader_.read_number();
      if (!number) return fail(number);
      return refuse(describe(*number), expected);
    }
    return std::unexpected(peek_fault("expected value"));
  }

  Status refuse(std::string_view found, std::string_view expected) const {
    return std::unexpected(placed(message::invalid_type(found, expected)));
  }

  Result<Number> read_number(std::string_view expected) {
    auto next = prepare();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != '-' && (*next < '0' || *next > '9')) {
      // Also ends the call for a well-formed value of another type, which is read first so that
      // the message can describe it.
      return std::unexpected(refuse_peeked(*next, expected).error());
    }
    auto number = reader_.read_number();
    if (!number) return std::unexpected(convert(std::move(number.error())));
    return *number;
  }

  // After an opening quote: the name, looked up.
  Result<std::size_t> variant_named(std::span<const std::string_view> names) {
    auto name = reader_.read_string(scratch_);
    if (!name) return std::unexpected(convert(std::move(name.error())));
    // The result is the position in `names`, and the first match wins. The name has been read
    // whole by now, so an unknown one is placed at its end.
    for (std::size_t index = 0; index < names.size(); ++index) {
      if (names[index] == *name) return index;
    }
    return std::unexpected(placed(message::unknown_variant(*name, names)));
  }

  // Inside {"name": null}: the key, the colon and the null content.
  Result<std::size_t> read_variant_member(std::span<const std::string_view> names) {
    const int next = reader_.peek_after_whitespace();
    if (next == kEndOfText) return std::unexpected(peek_fault("EOF while parsing a value"));
    // An empty object ends up here too: its closing brace starts no value, so the answer is
    // "expected value".
    if (next != '"') return std::unexpected(refuse_peeked(next, "variant identifier").error());
    reader_.advance();
    auto index = variant_named(names);
    if (!index) return index;
    // Set by hand because the key did not come through next_key(); without it prepare() would take
    // the colon for the value.
    pending_colon_ = true;
    auto content = prepare();
    if (!content) return std::unexpected(std::move(content.error()));
    if (*content != 'n') return std::unexpected(refuse_peeked(*content, "unit").error());
    if (auto word = reader_.read_word("null"); !word) return std::unexpected(convert(word.error()));
    return index;
  }

  json::detail::TextReader reader_;
  // Holds only the containers entered through open().
  std::vector<Frame> frames_;
  std::string scratch_;
  std::string key_scratch_;
  // True from a key being read until prepare() looks for its colon, which is how next_key()
  // notices a value nobody read.
  bool pending_colon_ = false;
};

}  // namespace

namespace detail {

std::expected<void, json::Error> run_on_json_text(std::string_view text, DecodeInto decode,
                                                  void* out) {
  JsonTextSource source(text);
  auto read = decode(source, out);
  // Runs only if the decode succeeded, so an earlier failure is kept. When finish() itself fails,
  // `out` may already hold a decoded value, so the result must be checked first.
  if (read) read = source.finish();
  if (!read)
    return std::unexpected(json::Error{std::move(read.error().message), read.error().place});
  return {};
}

}  // namespace detail
}  // namespace korv::decode
