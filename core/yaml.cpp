/*
 * Loads YAML text into a flat list of events and reads typed values back out of it. Stream drives
 * libyaml through the first document while DocumentBuilder ties each collection start to its end
 * and each alias to the first event of its anchored node. Reader then walks that list with a stack
 * of frames, one more for each alias being replayed, and the functions at the end turn nodes into
 * json values, typing scalars by their text. A fault met while loading is kept in the document,
 * and a reader gets it on running out of events. Stream::finish resumes the same parser, so it
 * belongs after the reading.
 */
#include "core/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/json.hpp"
#include "core/json_write.hpp"

namespace korv::yaml {

namespace {

Mark mark_of(const yaml_mark_t& mark) {
  return {static_cast<std::uint32_t>(mark.line), static_cast<std::uint32_t>(mark.column),
          static_cast<std::uint32_t>(mark.index)};
}

std::optional<TextPlace> place_of(const Mark& mark) {
  if (mark.line == 0 && mark.column == 0) return std::nullopt;
  return TextPlace{mark.line + std::size_t{1}, mark.column + std::size_t{1}};
}

// The length comes from libyaml rather than from a terminator, so a scalar holding a NUL byte is
// kept whole.
std::string_view view_of(const yaml_char_t* text, std::size_t size) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text), size);
}

// For tags and anchors, which libyaml ends with a NUL and leaves null when absent. Callers see
// absent as empty.
std::string_view c_view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text));
}

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

// One libyaml event, freed when it goes out of scope.
class ParsedEvent {
 public:
  ParsedEvent() = default;
  // Only a successful parse leaves an event that has to be freed.
  ~ParsedEvent() {
    if (filled_) yaml_event_delete(&event_);
  }
  // A copy would free the same libyaml strings twice.
  ParsedEvent(const ParsedEvent&) = delete;
  ParsedEvent& operator=(const ParsedEvent&) = delete;

  // Meant for one call per object: a further parse would overwrite the event without freeing what
  // it holds.
  bool parse(yaml_parser_t& parser) {
    filled_ = yaml_parser_parse(&parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

struct Anchor {
  // A copy, since the libyaml event that carries the name is freed before a later alias looks it
  // up.
  std::string name;
  std::uint32_t first_event;
};

}  // namespace

// ---------------------------------------------------------------- Document

std::uint32_t Document::node_end(std::uint32_t first) const {
  const auto size = static_cast<std::uint32_t>(events.size());
  if (first >= size) return size;
  const Event& event = events[first];
  const bool opens =
      event.kind == EventKind::SequenceStart || event.kind == EventKind::MappingStart;
  // With the events map start, key, value, map end, the start has link 3, so node_end(0) is 4 and
  // node_end(1) is 2. A collection that never closed has the largest link that can take + 1
  // without wrapping, and the minimum brings it down to the list's size.
  return opens ? std::min(event.link + 1, size) : first + 1;
}

// ---------------------------------------------------------------- Stream

struct Stream::Parser {
  yaml_parser_t parser{};
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }

  Error syntax_error() const {
    // libyaml may fail without a message, so the pointer is checked before it becomes a string.
    std::string problem = parser.problem != nullptr ? parser.problem : "malformed YAML";
    return Error{std::move(problem), "", place_of(mark_of(parser.problem_mark))};
  }
};

Stream::Stream(std::string_view text) : parser_(std::make_unique<Parser>()) {
  // libyaml keeps the pointer and reads from it as events are asked for, both here and in
  // finish().
  yaml_parser_set_input_string(&parser_->parser,
                               reinterpret_cast<const unsigned char*>(text.data()), text.size());
  document_.events.reserve(64);
  document_.strings.reserve(text.size());
  load_document();
}

// Defined here because Parser is an incomplete type in the header, and the unique_ptr needs it
// whole to delete it.
Stream::~Stream() = default;

namespace {

// Appends one node event to the document; false when the event is an alias
// to no anchor.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& document) : document_(document) {}

  bool add(const yaml_event_t& event) {
    Event out;
    out.start = mark_of(event.start_mark);
    // The position this event will take once pushed at the end, so anchors and open collections
    // can refer to it already.
    const auto index = static_cast<std::uint32_t>(document_.events.size());
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        out.kind = EventKind::Scalar;
        out.style = style_of(event.data.scalar.style);
        store_text(out, view_of(event.data.scalar.value, event.data.scalar.length));
        store_tag(out, c_view(event.data.scalar.tag));
        remember_anchor(event.data.scalar.anchor, index);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        out.kind = sequence ? EventKind::SequenceStart : EventKind::MappingStart;
        // Used for sequences only. A mapping's tag and anchor are taken from mapping_start, the
        // union's other member.
        const auto& data = event.data.sequence_start;
        store_tag(out, c_view(sequence ? data.tag : event.data.mapping_start.tag));
        // Remembered before the contents are loaded, so a collection can hold an alias to itself,
        // as in "&a [*a]". Loading that ends normally; it is the Reader's replay limit that stops
        // its expansion.
        remember_anchor(sequence ? data.anchor : event.data.mapping_start.anchor, index);
        // Until it closes, the node runs to the end of what was loaded.
        out.link = std::numeric_limits<std::uint32_t>::max() - 1;
        open_.push_back(index);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        out.kind =
            event.type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd : EventKind::MappingEnd;
        // The innermost open collection is the one that ends, so its start gets the index this end
        // event is about to take.
        if (!open_.empty()) {
          document_.events[open_.back()].link = index;
          open_.pop_back();
        }
        break;
      case YAML_ALIAS_EVENT: {
        out.kind = EventKind::Alias;
        const auto target = find_anchor(c_view(event.data.alias.anchor));
        if (!target) {
          // The alias itself is not stored: the events end just before it, which is where a reader
          // meets this fault.
          document_.fault = Error{"unknown anchor", "", place_of(out.start)};
          return false;
        }
        out.link = *target;
        break;
      }
      // Events that belong to no node leave the list unchanged.
      default:
        return true;
    }
    document_.events.push_back(out);
    return true;
  }

  // True after a lone root scalar or once the root collection has closed. The check for events is
  // needed because nothing is open before the first one either.
  bool node_complete() const { return open_.empty() && !document_.events.empty(); }

 private:
  void store_text(Event& out, std::string_view text) {
    // Offsets rather than views, because appending may move the string's storage.
    out.text_begin = static_cast<std::uint32_t>(document_.strings.size());
    out.text_size = static_cast<std::uint32_t>(text.size());
    document_.strings.append(text);
  }
  void store_tag(Event& out, std::string_view tag) {
    if (tag.empty()) return;
    out.tag_begin = static_cast<std::uint32_t>(document_.strings.size());
    out.tag_size = static_cast<std::uint32_t>(tag.size());
    document_.strings.append(tag);
  }
  void remember_anchor(const yaml_char_t* anchor, std::uint32_t index) {
    if (anchor != nullptr) anchors_.push_back({std::string(c_view(anchor)), index});
  }
  // The latest definition wins, as YAML allows an anchor to be redefined.
  std::optional<std::uint32_t> find_anchor(std::string_view name) const {
    // Only anchors defined before the alias are in the list yet, so "[&a 1, *a, &a 2, *a]" reads
    // as 1, 1, 2, 2.
    for (auto it = anchors_.rbegin(); it != anchors_.rend(); ++it) {
      if (it->name == name) return it->first_event;
    }
    return std::nullopt;
  }

  Document& document_;
  std::vector<std::uint32_t> open_;
  std::vector<Anchor> anchors_;
};

}  // namespace

// Takes events in the order libyaml gives them: stream start, document start, the root node's
// events, document end. Each early return leaves a fault in the document, except for a text
// without a document.
void Stream::load_document() {
  yaml_parser_t& parser = parser_->parser;
  auto fail = [&] { document_.fault = parser_->syntax_error(); };
  {
    ParsedEvent stream_start;
    if (!stream_start.parse(parser)) return fail();
  }
  {
    ParsedEvent document_start;
    if (!document_start.parse(parser)) return fail();
    if (document_start.get().type == YAML_STREAM_END_EVENT) {
      // No document at all: one empty document.
      at_stream_end_ = true;
      // A default event is a plain scalar with empty text, which type_scalar reads as null.
      document_.events.push_back(Event{});
      return;
    }
  }
  DocumentBuilder builder(document_);
  while (!builder.node_complete()) {
    ParsedEvent event;
    if (!event.parse(parser)) return fail();
    if (!builder.add(event.get())) return;
  }
  // Taken here so that the next event finish() sees is the start of another document or the end of
  // the stream. A failure at this point is kept even though the root node is complete.
  ParsedEvent document_end;
  if (!document_end.parse(parser)) return fail();
}

// Takes one further event from the parser, so it is meant to be called once. The start of a second
// document is enough to refuse the text; its contents are not parsed.
std::expected<void, Error> Stream::finish() {
  if (document_.fault) return std::unexpected(*document_.fault);
  if (at_stream_end_) return {};
  ParsedEvent next;
  if (!next.parse(parser_->parser)) return std::unexpected(parser_->syntax_error());
  if (next.get().type == YAML_DOCUMENT_START_EVENT) {
    return std::unexpected(Error{
        "deserializing from YAML containing more than one document is not supported", "", {}});
  }
  return {};
}

// ---------------------------------------------------------------- Reader

Reader::Reader(const Document& document)
    : document_(document),
      replay_limit_(kRepetitionFactor * std::max<std::size_t>(document.events.size(), 1)) {
  // The bottom frame spans the whole list and is never dropped, so frames_.back() is valid
  // throughout.
  frames_.push_back({0, static_cast<std::uint32_t>(document.events.size())});
}

std::expected<void, Error> Reader::at_end_error() const {
  // A kept fault explains why the events stop, so it goes before the general message.
  if (document_.fault) return std::unexpected(*document_.fault);
  return std::unexpected(unplaced_error("unexpected end of YAML events"));
}

// Peeking again without advancing gives the same event and adds nothing to the replay count,
// because the alias has already been stepped over. The event's mark is that of the anchored node,
// not of the alias.
std::expected<const Event*, Error> Reader::peek() {
  for (;;) {
    Frame& top = frames_.back();
    if (top.pos >= top.end) return std::unexpected(at_end_error().error());
    const Event& event = document_.events[top.pos];
    if (event.kind != EventKind::Alias) return &event;
    // Stepping over the alias first makes reading go on behind it once the replay is done. The
    // push below may move the frames, so `top` is fetched anew on each turn; the loop also
    // resolves an alias that leads to another.
    ++top.pos;
    const std::uint32_t end = document_.node_end(event.link);
    // The whole range is charged before it is read. For "&a [*a]", with 3 events and a limit of
    // 300, the 101st replay brings the count to 303 and fails.
    replayed_ += end - event.link;
    if (replayed_ > replay_limit_)
      return std::unexpected(unplaced_error("repetition limit exceeded"));
    frames_.push_back({event.link, end});
  }
}

// Call after a successful peek(); otherwise an unresolved alias would be stepped over instead of
// the first event of its node.
void Reader::advance() {
  ++frames_.back().pos;
  drop_finished_frames();
}

std::expected<void, Error> Reader::skip_node() {
  Frame& top = frames_.back();
  if (top.pos >= top.end) return at_end_error();
  // An alias not yet peeked counts as one event and is passed without being replayed. After a peek
  // the cursor stands in the replay, so the anchored node is passed instead.
  top.pos = std::min(document_.node_end(top.pos), top.end);
  drop_finished_frames();
  return {};
}

// Several frames can finish at once: when an alias was the last event of its frame, that frame is
// already at its end beneath the replay.
void Reader::drop_finished_frames() {
  while (frames_.size() > 1 && frames_.back().pos >= frames_.back().end) frames_.pop_back();
}

std::expected<void, Error> Reader::enter(const Event& start) {
  // A depth of 128 is accepted and 129 fails. Each successful enter() needs a leave(); a failed
  // read does not restore the depth.
  if (++depth_ > kRecursionLimit)
    return std::unexpected(error("recursion limit exceeded", start.start));
  return {};
}

std::string Reader::path(std::size_t drop) const {
  std::string out;
  // Dropping more segments than there are gives an empty path. The segments "tiles", index 2 and
  // "url" give "tiles[2].url", and with one dropped "tiles[2]".
  const std::size_t kept = path_.size() - std::min(drop, path_.size());
  for (std::size_t at = 0; at < kept; ++at) {
    const Segment& segment = path_[at];
    if (segment.index_plus_one != 0) {
      out += '[' + std::to_string(segment.index_plus_one - 1) + ']';
      continue;
    }
    if (!out.empty()) out += '.';
    out += segment.key;
  }
  return out;
}

Error Reader::error(std::string message, const Mark& mark) const {
  // The path is turned into text at once, so a later pop() does not change the error.
  return Error{std::move(message), path(), place_of(mark)};
}

Error Reader::unplaced_error(std::string message) const {
  return Error{std::move(message), path(), std::nullopt};
}

// ---------------------------------------------------------------- Scalars

namespace {

bool is_null_word(std::string_view text) {
  // Empty text is null, so "key:" without a value reads as null.
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Three spellings of each word count. Others, such as "yes" or "tRUE", are not booleans here.
std::optional<bool> bool_word(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view text, bool (*accepts)(char)) {
  // Empty text is refused, so a bare "0x" is no integer.
  return !text.empty() && std::all_of(text.begin(), text.end(), accepts);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }

// Digits of the given base; false when they are not all of it.
bool read_magnitude(std::string_view digits, int base, TypedScalar& out) {
  const auto [ptr, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), out.magnitude, base);
  // Too many digits still make an integer: the function returns true, but fits is false and
  // from_chars leaves the magnitude as it was.
  out.fits = ec == std::errc{};
  return ptr == digits.data() + digits.size() || ec == std::errc::result_out_of_range;
}

double widened(std::string_view digits, const TypedScalar& integer) {
  double value = static_cast<double>(integer.magnitude);
  // Reads the decimal digits again as a double when they exceed 64 bits: 18446744073709551616
  // becomes about 1.8e19.
  if (!integer.fits) std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return integer.negative ? -value : value;
}

// "012" stays text rather than becoming a number.
bool is_zero_led_digits(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text.size() > 1 && text.front() == '0' && all_of(text, is_digit);
}

// Takes an optional sign, then a prefixed form or decimal digits without a leading zero. "-0b101"
// gives base 2, magnitude 5 and number -5; "0" is an integer, "007" is not.
std::optional<TypedScalar> type_integer(std::string_view text) {
  TypedScalar out;
  out.type = ScalarType::Integer;
  std::string_view body = text;
  const bool plus = !body.empty() && body.front() == '+';
  out.negative = !body.empty() && body.front() == '-';
  if (plus || out.negative) body.remove_prefix(1);
  const std::string_view prefix = body.substr(0, 2);
  std::string_view digits = body.size() > 2 ? body.substr(2) : std::string_view{};
  int base = 0;
  if (prefix == "0x" && all_of(digits, is_hex))
    base = 16;
  else if (prefix == "0o" && all_of(digits, is_octal))
    base = 8;
  else if (prefix == "0b" && all_of(digits, is_binary))
    base = 2;
  else if (all_of(body, is_digit) && (body.size() == 1 || body.front() != '0')) {
    base = 10;
    digits = body;
  }
  if (base == 0 || !read_magnitude(digits, base, out)) return std::nullopt;
  out.base = base;
  out.plus_sign = plus;
  out.number = base == 10 ? widened(digits, out)
                          : (out.negative ? -1.0 : 1.0) * static_cast<double>(out.magnitude);
  return out;
}

// Checks the form before parse_float, as from_chars alone would stop quietly at a bad tail and
// also accept words like "inf". "1.", ".5" and "1e3" pass; "." and "1e" do not.
bool matches_float(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

std::optional<double> special_float(std::string_view text) {
  // Compared before the sign is removed, so "-.nan" is no float while "-.inf" is.
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  const bool minus = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || minus)) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    return minus ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// For an unsigned number out of the double range: too small rather than too large.
bool underflows(std::string_view text) {
  // With an exponent its sign decides: 1e-400 is too small, 1e400 too large. Without one, a whole
  // part that is empty or all zeros means too small.
  const auto exponent = text.find_first_of("eE");
  if (exponent != std::string_view::npos)
    return exponent + 1 < text.size() && text[exponent + 1] == '-';
  return text.substr(0, text.find('.')).find_first_not_of('0') == std::string_view::npos;
}

// Beyond the double range a number reads as infinity, below it as zero.
double parse_float(std::string_view text) {
  const bool minus = text.front() == '-';
  // from_chars takes no leading plus. The minus is removed too, so that underflows() sees an
  // unsigned number, and is applied again at the end.
  if (text.front() == '+' || minus) text.remove_prefix(1);
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = underflows(text) ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return minus ? -value : value;
}

}  // namespace

// The order of the tests matters, since the forms overlap: matches_float() also accepts "5", so
// integers are tried first. Text that fits no form stays a string.
TypedScalar type_scalar(const Event& event, std::string_view text) {
  TypedScalar out;
  if (event.style != ScalarStyle::Plain) return out;
  if (is_null_word(text)) {
    out.type = ScalarType::Null;
    return out;
  }
  if (const auto word = bool_word(text)) {
    out.type = ScalarType::Boolean;
    out.boolean = *word;
    return out;
  }
  if (auto integer = type_integer(text)) return *integer;
  // Has to come before matches_float(), which would accept "012" as 12. "01.5" is not all digits
  // and still reads as a float.
  if (is_zero_led_digits(text)) return out;
  if (const auto special = special_float(text)) {
    out.type = ScalarType::Float;
    out.number = *special;
    return out;
  }
  if (matches_float(text)) {
    out.type = ScalarType::Float;
    out.number = parse_float(text);
  }
  return out;
}

std::string describe(const Event& event, std::string_view text) {
  if (event.kind == EventKind::SequenceStart) return "sequence";
  if (event.kind == EventKind::MappingStart) return "map";
  const TypedScalar typed = type_scalar(event, text);
  switch (typed.type) {
    case ScalarType::Null:
      return "unit value";
    case ScalarType::Boolean:
      return typed.boolean ? "boolean `true`" : "boolean `false`";
    case ScalarType::Integer: {
      // A number that fits is written in decimal, so 0x1F shows as 31. One that does not is shown
      // with its own digits, less the sign, and a plus is dropped in either case.
      std::string digits = typed.fits ? std::to_string(typed.magnitude)
                                      : std::string(text.substr(text.find_first_not_of("+-")));
      return "integer `" + std::string(typed.negative ? "-" : "") + digits + "`";
    }
    case ScalarType::Float:
      return "floating point `" + json::float_description(typed.number) + "`";
    case ScalarType::String:
      break;
  }
  return "string " + json::debug_string(text);
}

// ---------------------------------------------------------------- Free values

namespace {

json::Value scalar_value(const Event& event, std::string_view text) {
  const TypedScalar typed = type_scalar(event, text);
  switch (typed.type) {
    case ScalarType::Null:
      return nullptr;
    case ScalarType::Boolean:
      return typed.boolean;
    case ScalarType::Integer:
      // Non-negative integers stay unsigned, which keeps the full 64-bit range.
      if (typed.fits && !typed.negative) return typed.magnitude;
      if (typed.fits && typed.magnitude <= std::uint64_t{1} << 63) {
        // Unsigned subtraction wraps to the two's complement form: 5 becomes 2^64 - 5, which the
        // cast turns into -5. It also works for 2^63, the lowest signed value, whose positive form
        // would not fit. Integers beyond either range fall through to the double.
        return static_cast<std::int64_t>(0 - typed.magnitude);
      }
      return typed.number;
    case ScalarType::Float:
      return typed.number;
    case ScalarType::String:
      break;
  }
  return std::string(text);
}

// Whether a value read whole may carry local tags. Where it may, they are
// read past: the value keeps no tag below its top.
enum class Tags : bool { Refuse, ReadPast };

std::expected<json::Value, Error> read_sequence(Reader& reader, const Event& start, Tags tags);
std::expected<json::Value, Error> read_mapping(Reader& reader, const Event& start, Tags tags);

std::expected<json::Value, Error> read_node(Reader& reader, Tags tags) {
  auto next = reader.peek();
  if (!next) return std::unexpected(next.error());
  const Event& event = **next;
  // A local tag would select a variant, which a free value has none of.
  if (tags == Tags::Refuse && reader.tag(event).starts_with('!')) {
    return std::unexpected(reader.error(
        "untagged and internally tagged enums do not support enum input", event.start));
  }
  if (event.kind == EventKind::SequenceStart) return read_sequence(reader, event, tags);
  if (event.kind == EventKind::MappingStart) return read_mapping(reader, event, tags);
  // The event lives in the document, not in the reader, so it can still be used after advancing.
  reader.advance();
  return scalar_value(event, reader.text(event));
}

std::expected<json::Value, Error> read_sequence(Reader& reader, const Event& start, Tags tags) {
  if (auto entered = reader.enter(start); !entered) return std::unexpected(entered.error());
  reader.advance();
  json::Value out = json::Value::array();
  for (std::size_t index = 0;; ++index) {
    auto next = reader.peek();
    if (!next) return std::unexpected(next.error());
    if ((*next)->kind == EventKind::SequenceEnd) break;
    // Pushed only once an item is known to follow, and popped whether or not it could be read.
    reader.push_index(index);
    auto item = read_node(reader, tags);
    reader.pop();
    if (!item) return item;
    out.push_back(std::move(*item));
  }
  // The loop leaves the end event unread. Passing it also ends the replay when the sequence came
  // from an alias.
  reader.advance();
  reader.leave();
  return out;
}

std::expected<json::Value, Error> read_mapping(Reader& reader, const Event& start, Tags tags) {
  if (auto entered = reader.enter(start); !entered) return std::unexpected(entered.error());
  reader.advance();
  json::Value out = json::Value::object();
  for (;;) {
    auto next = reader.peek();
    if (!next) return std::unexpected(next.error());
    const Event& key_event = **next;
    if (key_event.kind == EventKind::MappingEnd) break;
    // An alias to a scalar has been resolved by peek() and can serve as a key; a collection
    // cannot.
    if (key_event.kind != EventKind::Scalar) {
      return std::unexpected(reader.error(
          "invalid type: " + describe(key_event, {}) + ", expected a string key", key_event.start));
    }
    // The key is the scalar's text whatever its type, so 1 and "1" are the same key. The path
    // keeps only a view of this string, which therefore has to live until pop().
    const std::string key(reader.text(key_event));
    reader.advance();
    // Checked before the value is read, and reported at the start of the mapping rather than at
    // the repeated key.
    if (out.contains(key)) {
      return std::unexpected(
          reader.error("duplicate entry with key " + json::debug_string(key), start.start));
    }
    reader.push_key(key);
    auto value = read_node(reader, tags);
    reader.pop();
    if (!value) return value;
    out.emplace(key, std::move(*value));
  }
  reader.advance();
  reader.leave();
  return out;
}

}  // namespace

std::expected<void, Error> read_free_value(Reader& reader, json::Value& out) {
  auto value = read_node(reader, Tags::Refuse);
  if (!value) return std::unexpected(value.error());
  // `out` is assigned only on success.
  out = std::move(*value);
  return {};
}

std::expected<void, Error> read_tagged_free_value(Reader& reader, std::string& tag, json::Value& out) {
  auto next = reader.peek();
  if (!next) return std::unexpected(next.error());
  const std::string_view own_tag = reader.tag(**next);
  // Set before the value is read, so it changes even if that fails. "!t 5" gives "!t" and 5; a
  // standard tag gives an empty one.
  tag.assign(own_tag.starts_with('!') ? own_tag : std::string_view{});
  // read_node() peeks at the same node again and meets the tag just taken, so tags must be allowed
  // from the top down.
  auto value = read_node(reader, Tags::ReadPast);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

}  // namespace korv::yaml
