#pragma once

// YAML on libyaml events: one document is loaded as a flat list of events,
// aliases are replayed from that list, and records declared for the decoder
// framework are read from it as from any other decode::Source.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.hpp"
#include "core/json_value.hpp"
#include "core/text_place.hpp"

namespace korv::yaml {

// A fault: the message, the key path of the node concerned ("tiles.zoom_cutoff",
// empty at the root) and the place unless it is the start of the text.
using Error = decode::Error;

// As libyaml counts: line and column from 0, index in bytes.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t index = 0;
};

enum class EventKind : std::uint8_t {
  Scalar,
  SequenceStart,
  SequenceEnd,
  MappingStart,
  MappingEnd,
  Alias
};
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Event {
  EventKind kind = EventKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  // Scalar value and tag, as ranges of Document::strings.
  std::uint32_t text_begin = 0;
  std::uint32_t text_size = 0;
  std::uint32_t tag_begin = 0;
  std::uint32_t tag_size = 0;
  // Collection start: index of its end event. Alias: index of the anchored
  // node's first event.
  std::uint32_t link = 0;
  Mark start;
};

// The events of one document's root node. Loading stops at the first syntax
// fault or unknown anchor, which is kept so that a reader meets it where
// the events end, as a streaming reader would.
struct Document {
  std::vector<Event> events;
  std::string strings;
  std::optional<Error> fault;

  std::string_view text(const Event& event) const {
    return std::string_view(strings).substr(event.text_begin, event.text_size);
  }
  std::string_view tag(const Event& event) const {
    return std::string_view(strings).substr(event.tag_begin, event.tag_size);
  }
  // The index one past the node that starts at `first`.
  std::uint32_t node_end(std::uint32_t first) const;
};

// A libyaml parse of a whole text: its first document, then the check that
// no second one follows. The text must outlive the stream.
class Stream {
 public:
  explicit Stream(std::string_view text);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The first document; a text without one gives an empty plain scalar.
  const Document& document() const { return document_; }
  // After the document was read without failure: its kept fault, a syntax
  // fault further on, or a second document.
  std::expected<void, Error> finish();

 private:
  struct Parser;
  void load_document();

  std::unique_ptr<Parser> parser_;
  Document document_;
  bool at_stream_end_ = false;
};

// Nesting deeper than this fails; so do more events replayed through aliases
// than this factor times the document's own events, which stops a few hundred
// bytes of nested aliases from expanding to billions of nodes.
inline constexpr int kRecursionLimit = 128;
inline constexpr std::size_t kRepetitionFactor = 100;

// Walks a document's events in order, replacing each alias by a replay of
// its anchored node, and keeps the key path for messages.
class Reader {
 public:
  explicit Reader(const Document& document);

  // The next event, an alias replaced by the first event of its node.
  std::expected<const Event*, Error> peek();
  // Past the peeked event.
  void advance();
  // Past the whole next node; aliases inside are not expanded.
  std::expected<void, Error> skip_node();

  // Around the contents of a mapping or sequence that starts at `start`.
  std::expected<void, Error> enter(const Event& start);
  void leave() { --depth_; }

  std::string_view text(const Event& event) const { return document_.text(event); }
  std::string_view tag(const Event& event) const { return document_.tag(event); }

  void push_key(std::string_view key) { path_.push_back({key, 0}); }
  void push_index(std::size_t index) { path_.push_back({{}, index + 1}); }
  void pop() { path_.pop_back(); }

  // A fault at `mark` under the current path.
  Error error(std::string message, const Mark& mark) const;
  Error unplaced_error(std::string message) const;
  // The key path, leaving out the innermost `drop` segments.
  std::string path(std::size_t drop = 0) const;

 private:
  struct Frame {
    std::uint32_t pos;
    std::uint32_t end;
  };
  struct Segment {
    std::string_view key;
    std::size_t index_plus_one;  // 0 for a key
  };
  void drop_finished_frames();
  std::expected<void, Error> at_end_error() const;

  const Document& document_;
  std::vector<Frame> frames_;
  std::size_t replayed_ = 0;
  std::size_t replay_limit_;
  int depth_ = 0;
  std::vector<Segment> path_;
};

// ---- Plain scalars as YAML's core schema reads them.

enum class ScalarType : std::uint8_t { Null, Boolean, Integer, Float, String };

struct TypedScalar {
  ScalarType type = ScalarType::String;
  bool boolean = false;
  // Integer: its base (0x, 0o and 0b forms besides decimal digits) and sign.
  int base = 10;
  bool plus_sign = false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool fits = false;    // magnitude fits in 64 bits
  double number = 0.0;  // Float, and Integer widened
};

// A quoted or block scalar is always a string.
TypedScalar type_scalar(const Event& event, std::string_view text);

// The node as named in "invalid type: {}, expected …": "sequence", "map",
// "unit value", "boolean `true`", "integer `5`", "floating point `14.0`",
// "string \"x\"".
std::string describe(const Event& event, std::string_view text);

// A node read whole: YAML types kept, mapping keys as text. A local tag
// anywhere in it fails.
std::expected<void, Error> read_free_value(Reader& reader, json::Value& out);
// The same, but the node's own local tag is given apart ("!t", else empty)
// and tags below it are read past.
std::expected<void, Error> read_tagged_free_value(Reader& reader, std::string& tag, json::Value& out);

// Runs `decode` over the text's one document; a second document, or a
// syntax fault after what was read, fails.
std::expected<void, Error> run_on_text(std::string_view text, decode::detail::DecodeInto decode,
                                       void* out);

// A record, enumeration or any other decodable type from YAML text. A record
// is a mapping (an empty value is an empty one), never a sequence of values.
template <class T>
std::expected<T, Error> decode(std::string_view text) {
  T value{};
  auto done = run_on_text(text, &decode::detail::decode_into<T>, &value);
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

}  // namespace korv::yaml
