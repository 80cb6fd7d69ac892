// The decoder source over YAML events. Records are mappings only; faults are
// named by key path and placed where the node concerned begins.

#include <vector>

#include "core/yaml.hpp"

namespace korv::yaml {

namespace {

using decode::Result;
using decode::Shape;
using decode::Status;
namespace message = decode::message;

// A bare `key:` gives a plain scalar with no text, which the begin methods take as an empty
// collection. A quoted empty string has another style, so it stays a string.
bool is_empty_value(const Event& event) {
  return event.kind == EventKind::Scalar && event.style == ScalarStyle::Plain &&
         event.text_size == 0;
}

// A read peeks at the event, checks it and advances only once it is accepted, so a refused event
// is still current when the fault describes it. frames_ holds the open collections, innermost
// last. The path segment for a key or index stays pushed while its value is read and is dropped by
// the next call on the same frame.
class YamlSource final : public decode::Source {
 public:
  explicit YamlSource(Reader& reader) : reader_(reader) {}

  // The scalar is not typed, so plain `12` or `true` is taken as its text.
  Status read_string(std::string& out) override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    if ((*event)->kind != EventKind::Scalar) return refuse(**event, "a string");
    out.assign(reader_.text(**event));
    reader_.advance();
    return {};
  }

  Status read_bool(bool& out) override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    const TypedScalar typed = typed_of(**event);
    if (typed.type != ScalarType::Boolean) return refuse(**event, "a boolean");
    out = typed.boolean;
    reader_.advance();
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) override {
    auto typed = decimal_integer(expected);
    if (!typed) return std::unexpected(std::move(typed.error()));
    // The sign is kept apart from the magnitude: with max 255, `-0` reads as 0, while `-1` and
    // `256` are out of range.
    if ((typed->negative && typed->magnitude != 0) || typed->magnitude > max) {
      return out_of_range(expected);
    }
    out = typed->magnitude;
    reader_.advance();
    return {};
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                     std::int64_t& out) override {
    auto typed = decimal_integer(expected);
    if (!typed) return std::unexpected(std::move(typed.error()));
    // The range check is made on magnitudes. For min -128 the unsigned subtraction gives 128, so
    // `-128` passes and `-129` does not; negating min as a signed number would overflow for the
    // lowest 64-bit value. This relies on min being at most zero and max at least zero.
    const std::uint64_t limit =
        typed->negative ? 0 - static_cast<std::uint64_t>(min) : static_cast<std::uint64_t>(max);
    if (typed->magnitude > limit) return out_of_range(expected);
    // Negated while unsigned, then converted: a magnitude of 2^63 becomes the lowest 64-bit value
    // without signed overflow.
    out = typed->negative ? static_cast<std::int64_t>(0 - typed->magnitude)
                          : static_cast<std::int64_t>(typed->magnitude);
    reader_.advance();
    return {};
  }

  Status read_float(std::string_view expected, double& out) override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    const TypedScalar typed = typed_of(**event);
    // A whole number in base 10 also serves as a float, so `3` reads as 3.0; an integer in another
    // base is refused.
    const bool number =
        typed.type == ScalarType::Float || (typed.type == ScalarType::Integer && typed.base == 10);
    if (!number) return refuse(**event, expected);
    out = typed.number;
    reader_.advance();
    return {};
  }

  // Only a node with neither text nor tag is null: a tag names a variant.
  Result<bool> take_null() override {
    // When the answer is false the event is left unread, for the next read to take as a value.
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    if (typed_of(**event).type != ScalarType::Null || !reader_.tag(**event).empty()) return false;
    reader_.advance();
    return true;
  }

  // The result is the position in names, so its order must match the caller's variants. An unknown
  // name leaves the event unread.
  Result<std::size_t> read_variant(std::span<const std::string_view> names) override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    auto text = variant_text(**event);
    if (!text) return std::unexpected(std::move(text.error()));
    for (std::size_t index = 0; index < names.size(); ++index) {
      if (names[index] == *text) {
        reader_.advance();
        return index;
      }
    }
    return std::unexpected(reader_.error(message::unknown_variant(*text, names), (*event)->start));
  }

  Status read_variant_name(std::string& out) override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    auto text = variant_text(**event);
    if (!text) return std::unexpected(std::move(text.error()));
    out.assign(*text);
    reader_.advance();
    return {};
  }

  Status read_value(json::Value& out) override {
    // The free readers work on reader_ directly and bypass next(), so the state is reset here.
    settle();
    return read_free_value(reader_, out);
  }

  Status read_tagged_value(std::string& tag, json::Value& out) override {
    settle();
    return read_tagged_free_value(reader_, tag, out);
  }

  Status skip_value() override {
    settle();
    return reader_.skip_node();
  }

  // An empty value opens a record without keys: next_key then closes it at once, and the decoder
  // can name the fields it misses.
  Result<Shape> begin_record(std::string_view name) override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    const Event& start = **event;
    if (!is_empty_value(start) && start.kind != EventKind::MappingStart) {
      return std::unexpected(refuse(start, message::record_text(name)).error());
    }
    if (auto opened = open(start); !opened) return std::unexpected(std::move(opened.error()));
    return Shape::Object;
  }

  Status begin_list() override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    const Event& start = **event;
    // `items:` is an empty list, but `items: null` has text and is refused here.
    if (!is_empty_value(start) && start.kind != EventKind::SequenceStart) {
      return refuse(start, "a sequence");
    }
    return open(start);
  }

  Status begin_map() override {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    const Event& start = **event;
    if (!is_empty_value(start) && start.kind != EventKind::MappingStart) return refuse(start, "a map");
    return open(start);
  }

  // Needs an open frame from begin_record or begin_map. The previous key's segment goes first, so
  // that the path names the mapping itself when it closes, or the new key alone when another
  // follows. An empty optional marks the end.
  Result<std::optional<std::string_view>> next_key() override {
    settle();
    Frame& frame = frames_.back();
    drop_segment(frame);
    if (frame.empty) return close();
    auto event = reader_.peek();
    if (!event) return std::unexpected(std::move(event.error()));
    const Event& key = **event;
    if (key.kind == EventKind::MappingEnd) return close();
    if (key.kind != EventKind::Scalar) {
      return std::unexpected(refuse(key, "field identifier").error());
    }
    reader_.advance();
    const std::string_view text = reader_.text(key);
    reader_.push_key(text);
    frame.has_segment = true;
    // The key's event is already passed, so its place is kept for a fault the decoder raises
    // before it reads the value.
    key_place_ = key.start;
    state_ = State::AfterKey;
    return std::optional<std::string_view>(text);
  }

  // The element's own event stays unread for the read that follows; this call only pushes its
  // index, from 0 upwards.
  Result<bool> next_element() override {
    settle();
    Frame& frame = frames_.back();
    drop_segment(frame);
    // The empty scalar was consumed by open() without entering the reader, so there is no end
    // event to pass and nothing to leave.
    if (frame.empty) {
      frames_.pop_back();
      return false;
    }
    auto event = reader_.peek();
    if (!event) return std::unexpected(std::move(event.error()));
    if ((*event)->kind == EventKind::SequenceEnd) {
      reader_.advance();
      reader_.leave();
      frames_.pop_back();
      return false;
    }
    reader_.push_index(frame.count++);
    frame.has_segment = true;
    return true;
  }

  // Records never take the sequence form here, so no array is left open.
  Status end_array() override { return {}; }

  // The decoder's own faults: a key it refuses (placed at the key, but a
  // repeated one at its mapping), or a field missing from a closed mapping.
  Error error(std::string text) override {
    if (state_ == State::AfterClose) {
      Error out = reader_.error(std::move(text), closed_place_);
      out.path = closed_path_;
      return out;
    }
    if (state_ == State::AfterKey) {
      // The message text alone tells the two faults apart, so this prefix must match the decoder's
      // wording.
      const bool repeated = text.starts_with("duplicate field");
      Error out = reader_.error(std::move(text), repeated ? frames_.back().place : key_place_);
      out.path = reader_.path(1);
      return out;
    }
    return reader_.unplaced_error(std::move(text));
  }

 private:
  // One open collection: where it began, whether it came from an empty value, whether a path
  // segment is pushed for it, and the next list index.
  struct Frame {
    Mark place;
    bool empty = false;
    bool has_segment = false;
    std::size_t count = 0;
  };
  enum class State : unsigned char { Reading, AfterKey, AfterClose };

  // A value read starts a new step: the place of the last key or close
  // is no longer where the source stands.
  void settle() { state_ = State::Reading; }

  // The event is only peeked at; a caller that accepts it must advance.
  Result<const Event*> next() {
    settle();
    return reader_.peek();
  }

  // Any scalar style names a variant; a collection would need a tag. A
  // local tag names it when the value itself is empty: `!wind`.
  Result<std::string_view> variant_text(const Event& event) const {
    if (event.kind != EventKind::Scalar) {
      return std::unexpected(refuse(event, "a YAML tag starting with '!'").error());
    }
    const std::string_view tag = reader_.tag(event);
    // With an empty value `!wind` gives "wind", while `!wind fast` gives "fast". A lone `!` names
    // nothing.
    if (tag.starts_with('!') && tag.size() > 1 && typed_of(event).type == ScalarType::Null) {
      return tag.substr(1);
    }
    return reader_.text(event);
  }

  TypedScalar typed_of(const Event& event) const {
    if (event.kind != EventKind::Scalar) return TypedScalar{};
    return type_scalar(event, reader_.text(event));
  }

  // The frame is pushed only after the reader has entered the node, so a failed enter leaves
  // frames_ as it was. An empty value is never entered, which the frame records so that closing
  // skips the matching leave.
  Status open(const Event& start) {
    const bool empty = is_empty_value(start);
    if (!empty) {
      if (auto entered = reader_.enter(start); !entered) return entered;
    }
    reader_.advance();
    frames_.push_back(Frame{start.start, empty, false, 0});
    return {};
  }

  Result<std::optional<std::string_view>> close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (!frame.empty) {
      reader_.advance();
      reader_.leave();
    }
    // Place and path are saved because the frame is gone by the time the decoder reports a missing
    // field.
    closed_place_ = frame.place;
    closed_path_ = reader_.path();
    state_ = State::AfterClose;
    return std::optional<std::string_view>();
  }

  // The flag keeps pops matched to pushes: the first call on a new frame finds no segment and must
  // not pop its parent's.
  void drop_segment(Frame& frame) {
    if (!frame.has_segment) return;
    reader_.pop();
    frame.has_segment = false;
  }

  // The event is left current on success too: callers check the range first, and out_of_range()
  // peeks at it again.
  std::expected<TypedScalar, Error> decimal_integer(std::string_view expected) {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    const TypedScalar typed = typed_of(**event);
    // Only plain decimal digits, with an optional minus, are taken here.
    const bool decimal = typed.type == ScalarType::Integer && typed.base == 10 && !typed.plus_sign;
    if (!decimal) return std::unexpected(refuse(**event, expected).error());
    // Digits that do not fit are still an integer, so they are reported as an invalid value and
    // not as a wrong type.
    if (!typed.fits) return std::unexpected(out_of_range(expected).error());
    return typed;
  }

  Status out_of_range(std::string_view expected) {
    // Valid only while the number's event has been peeked at and not yet passed; value() would
    // throw on a failed peek.
    const Event& event = *reader_.peek().value();
    return std::unexpected(reader_.error(
        message::invalid_value(describe(event, reader_.text(event)), expected), event.start));
  }

  Status refuse(const Event& event, std::string_view expected) const {
    return std::unexpected(reader_.error(
        message::invalid_type(describe(event, reader_.text(event)), expected), event.start));
  }

  Reader& reader_;
  std::vector<Frame> frames_;
  State state_ = State::Reading;
  Mark key_place_;
  Mark closed_place_;
  std::string closed_path_;
};

}  // namespace

// The stream, reader and source are built in this order because each uses the one before. The
// stream is finished only after a successful decode, so a decoding fault is the one reported.
std::expected<void, Error> run_on_text(std::string_view text, decode::detail::DecodeInto decode,
                                       void* out) {
  Stream stream(text);
  Reader reader(stream.document());
  YamlSource source(reader);
  if (auto read = decode(source, out); !read) return read;
  return stream.finish();
}

}  // namespace korv::yaml
