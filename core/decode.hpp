#pragma once

// The record-decoder framework: every structured input is decoded through
// the declarations of core/decode_declare.hpp, from a parsed JSON value, from
// JSON text or from any other Source, and written back in declaration order.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/decode_declare.hpp"
#include "core/json_error.hpp"
#include "core/json_value.hpp"
#include "core/json_write.hpp"
#include "core/layer.hpp"
#include "core/text_place.hpp"

namespace korv::decode {

// A decoding failure. `path` is the key path of sources that name one.
struct Error {
  std::string message;
  std::string path;
  std::optional<TextPlace> place;

  // "path: message at line L column C", each part only when known.
  std::string display() const;
  std::string debug(bool pretty = false) const;

  friend bool operator==(const Error&, const Error&) = default;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

enum class Shape : unsigned char { Object, Array };

// Whether a parsed object member that appeared twice in its text is refused.
enum class Duplicates : unsigned char { Accept, Refuse };

// A pull-style reader of one value tree, driven by the declarations. Each
// read takes the next value: the root, the value after next_key(), or the
// element announced by next_element(). Failures carry the source's own
// description of what was found, and its place.
class Source {
 public:
  virtual ~Source() = default;

  virtual Status read_string(std::string& out) = 0;
  virtual Status read_bool(bool& out) = 0;
  // `expected` is the type text of the messages ("u32").
  virtual Status read_unsigned(std::uint64_t max, std::string_view expected,
                               std::uint64_t& out) = 0;
  virtual Status read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                             std::int64_t& out) = 0;
  virtual Status read_float(std::string_view expected, double& out) = 0;
  // Consumes a null and answers true; otherwise leaves the value unread.
  virtual Result<bool> take_null() = 0;
  // A plain-name enumeration value: the index of its name in `names`.
  virtual Result<std::size_t> read_variant(std::span<const std::string_view> names) = 0;
  // The text that names an enumeration value, for enumerations that take
  // any text; sources without tags give the string.
  virtual Status read_variant_name(std::string& out) { return read_string(out); }
  virtual Status read_value(json::Value& out) = 0;
  // A free value that may carry a tag of its own; sources without tags
  // give none.
  virtual Status read_tagged_value(std::string& tag, json::Value& out) {
    tag.clear();
    return read_value(out);
  }
  virtual Status skip_value() = 0;

  // Opens a record given as an object or an array; `name` is its type name.
  virtual Result<Shape> begin_record(std::string_view name) = 0;
  // Opens a list.
  virtual Status begin_list() = 0;
  // Opens an object read as a map of text keys ("a map" when it is none).
  virtual Status begin_map() = 0;
  // The next key of the open object, or nullopt once it is closed. The view
  // lasts until the next call.
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  // Whether the open array holds another element; false once it is closed.
  virtual Result<bool> next_element() = 0;
  // Closes the open array when the record wants no more elements.
  virtual Status end_array() = 0;

  // A failure found by the decoder itself, placed where the source stands.
  virtual Error error(std::string message) = 0;
};

// The message texts shared by every source.
namespace message {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// "struct X"
std::string record_text(std::string_view name);
// "struct X with N elements" ("element" for one).
std::string array_form_text(std::string_view name, std::size_t field_count);
}  // namespace message

// An unsigned size whose messages name "usize".
struct Usize {
  std::size_t value = 0;
  constexpr operator std::size_t() const { return value; }  // NOLINT: a plain number
  friend bool operator==(Usize, Usize) = default;
};

// Codec<T> decodes a T from a Source and writes it. Records and enumerations
// get theirs from their describe() declaration.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Status decode(Source& source, std::string& out) { return source.read_string(out); }
  static void write(json::Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  static Status decode(Source& source, bool& out) { return source.read_bool(out); }
  static void write(json::Writer& writer, bool value) { writer.boolean(value); }
};

template <class T, const char* Text>
struct UnsignedCodec {
  static Status decode(Source& source, T& out) {
    std::uint64_t value = 0;
    auto read = source.read_unsigned(std::numeric_limits<T>::max(), Text, value);
    if (read) out = static_cast<T>(value);
    return read;
  }
  static void write(json::Writer& writer, T value) { writer.u64(value); }
};

template <class T, const char* Text>
struct SignedCodec {
  static Status decode(Source& source, T& out) {
    std::int64_t value = 0;
    auto read = source.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   Text, value);
    if (read) out = static_cast<T>(value);
    return read;
  }
  static void write(json::Writer& writer, T value) { writer.i64(value); }
};

namespace type_text {
inline constexpr char u8[] = "u8";
inline constexpr char u16[] = "u16";
inline constexpr char u32[] = "u32";
inline constexpr char u64[] = "u64";
inline constexpr char usize[] = "usize";
inline constexpr char i32[] = "i32";
inline constexpr char i64[] = "i64";
}  // namespace type_text

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, type_text::u8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, type_text::u16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, type_text::u32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, type_text::u64> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t, type_text::i32> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, type_text::i64> {};

template <>
struct Codec<Usize> {
  static Status decode(Source& source, Usize& out) {
    std::uint64_t value = 0;
    auto read = source.read_unsigned(std::numeric_limits<std::size_t>::max(), "usize", value);
    if (read) out.value = static_cast<std::size_t>(value);
    return read;
  }
  static void write(json::Writer& writer, Usize value) { writer.u64(value.value); }
};

// A layer id is a bare integer.
template <>
struct Codec<LayerId> {
  static Status decode(Source& source, LayerId& out) {
    return Codec<std::int64_t>::decode(source, out.value);
  }
  static void write(json::Writer& writer, LayerId id) { writer.i64(id.value); }
};

template <>
struct Codec<double> {
  static Status decode(Source& source, double& out) { return source.read_float("f64", out); }
  static void write(json::Writer& writer, double value) { writer.f64(value); }
};

template <>
struct Codec<float> {
  static Status decode(Source& source, float& out) {
    double value = 0.0;
    auto read = source.read_float("f32", value);
    if (read) out = static_cast<float>(value);
    return read;
  }
  static void write(json::Writer& writer, float value) { writer.f32(value); }
};

// A free value, built by the JSON reader's value type.
template <>
struct Codec<json::Value> {
  static Status decode(Source& source, json::Value& out);
  static void write(json::Writer& writer, const json::Value& value);
};

// Null, or a missing key or element where the record allows it, is absent.
template <class T>
struct Codec<std::optional<T>> {
  static Status decode(Source& source, std::optional<T>& out) {
    auto is_null = source.take_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    T value{};
    auto read = Codec<T>::decode(source, value);
    if (read) out = std::move(value);
    return read;
  }
  static void write(json::Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status decode(Source& source, std::vector<T>& out) {
    out.clear();
    if (auto opened = source.begin_list(); !opened) return opened;
    while (true) {
      auto more = source.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto read = Codec<T>::decode(source, out.emplace_back()); !read) return read;
    }
  }
  static void write(json::Writer& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const auto& value : values) Codec<T>::write(writer, value);
    writer.end_array();
  }
};

// An array of exactly N elements ([x, y] positions): fewer is "invalid
// length {n}, expected an array of length N", more is refused by the source.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Status decode(Source& source, std::array<T, N>& out) {
    if (auto opened = source.begin_list(); !opened) return opened;
    for (std::size_t index = 0; index < N; ++index) {
      auto more = source.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return std::unexpected(source.error(message::invalid_length(
            index, "an array of length " + std::to_string(N))));
      }
      if (auto read = Codec<T>::decode(source, out[index]); !read) return read;
    }
    return source.end_array();
  }
  static void write(json::Writer& writer, const std::array<T, N>& values) {
    writer.begin_array();
    for (const auto& value : values) Codec<T>::write(writer, value);
    writer.end_array();
  }
};

// An object read as text keys to values, the keys in text order. A key given
// twice keeps its first place and its later value; every value must decode.
template <class T>
struct TextMap {
  std::vector<std::pair<std::string, T>> entries;

  const T* find(std::string_view key) const {
    for (const auto& [name, value] : entries) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  friend bool operator==(const TextMap&, const TextMap&) = default;
};

template <class T>
struct Codec<TextMap<T>> {
  static Status decode(Source& source, TextMap<T>& out) {
    out.entries.clear();
    if (auto opened = source.begin_map(); !opened) return opened;
    while (true) {
      auto key = source.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      std::string name(**key);
      T value{};
      if (auto read = Codec<T>::decode(source, value); !read) return read;
      auto known = std::find_if(out.entries.begin(), out.entries.end(),
                                [&](const auto& entry) { return entry.first == name; });
      if (known != out.entries.end()) {
        known->second = std::move(value);
      } else {
        out.entries.emplace_back(std::move(name), std::move(value));
      }
    }
  }
  static void write(json::Writer& writer, const TextMap<T>& map) {
    writer.begin_object();
    for (const auto& [name, value] : map.entries) {
      writer.key(name);
      Codec<T>::write(writer, value);
    }
    writer.end_object();
  }
};

// A lenient record that keeps the keys it does not list, with their values,
// in the member `extra`: with_extra(lenient_record(...), &R::extra).
template <class R, class... Fields>
struct RecordWithExtra {
  RecordSpec<R, Fields...> record;
  json::Value R::*extra;
};

template <class R, class... Fields>
RecordWithExtra<R, Fields...> with_extra(RecordSpec<R, Fields...> record, json::Value R::*extra) {
  return {std::move(record), extra};
}

namespace detail {

template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t index = 0; index < N; ++index) {
    if (keys[index] == key) return index;
  }
  return N;
}

template <class R, class F>
Status decode_field(Source& source, R& out, const F& field) {
  return Codec<typename F::member_type>::decode(source, out.*(field.member));
}

template <class R, class Tuple, std::size_t... I>
Status decode_field_at(Source& source, R& out, const Tuple& fields, std::size_t index,
                       std::index_sequence<I...>) {
  Status result;
  ((I == index ? (result = decode_field(source, out, std::get<I>(fields)), true) : false) || ...);
  return result;
}

// After the object: the first required field left out fails; the others
// become absent or take their fallback.
template <class R, class... Fields, std::size_t N>
Status settle_absent(Source& source, R& out, const RecordSpec<R, Fields...>& spec,
                     const std::array<bool, N>& seen) {
  Status result;
  std::size_t index = 0;
  auto settle = [&](const auto& field) {
    const bool given = seen[index++];
    using F = std::decay_t<decltype(field)>;
    if (given) return true;
    if constexpr (F::has_fallback) {
      out.*(field.member) = field.fallback;
    } else if constexpr (F::may_be_absent) {
      (out.*(field.member)).reset();
    } else {
      result = std::unexpected(source.error(message::missing_field(field.key)));
      return false;
    }
    return true;
  };
  std::apply([&](const auto&... fields) { (settle(fields) && ...); }, spec.fields);
  return result;
}

template <class R, class... Fields>
Status skip_or_refuse_unknown(Source& source, const RecordSpec<R, Fields...>& spec,
                              std::string_view key) {
  if (spec.unknown_keys == UnknownKeys::Refuse) {
    return std::unexpected(source.error(message::unknown_field(key, spec.keys)));
  }
  return source.skip_value();
}

// `on_unknown(key)` reads or refuses the value of a key outside the record.
template <class R, class... Fields, class OnUnknown>
Status decode_object_form(Source& source, R& out, const RecordSpec<R, Fields...>& spec,
                          OnUnknown&& on_unknown) {
  constexpr std::size_t kFieldCount = sizeof...(Fields);
  std::array<bool, kFieldCount> seen{};
  while (true) {
    auto key = source.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::size_t index = find_key(spec.keys, **key);
    if (index == kFieldCount) {
      if (auto handled = on_unknown(**key); !handled) return handled;
      continue;
    }
    if (seen[index])
      return std::unexpected(source.error(message::duplicate_field(spec.keys[index])));
    seen[index] = true;
    auto read =
        decode_field_at(source, out, spec.fields, index, std::make_index_sequence<kFieldCount>{});
    if (!read) return read;
  }
  return settle_absent(source, out, spec, seen);
}

template <class R, class... Fields>
Status decode_array_form(Source& source, R& out, const RecordSpec<R, Fields...>& spec) {
  Status result;
  std::size_t count = 0;
  bool ended = false;
  auto step = [&](const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if (!ended) {
      auto more = source.next_element();
      if (!more) {
        result = std::unexpected(std::move(more.error()));
        return false;
      }
      ended = !*more;
    }
    if (ended) {
      if constexpr (F::has_fallback) {
        out.*(field.member) = field.fallback;
        return true;
      } else {
        result = std::unexpected(source.error(message::invalid_length(
            count, message::array_form_text(spec.name, sizeof...(Fields)))));
        return false;
      }
    }
    result = decode_field(source, out, field);
    ++count;
    return result.has_value();
  };
  std::apply([&](const auto&... fields) { (step(fields) && ...); }, spec.fields);
  if (!result || ended) return result;
  return source.end_array();
}

template <class R, class... Fields>
Status decode_described(Source& source, R& out, const RecordSpec<R, Fields...>& spec) {
  auto shape = source.begin_record(spec.name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (*shape == Shape::Object) {
    return decode_object_form(source, out, spec, [&](std::string_view key) {
      return skip_or_refuse_unknown(source, spec, key);
    });
  }
  return decode_array_form(source, out, spec);
}

// Keys outside the record are kept in `extra` as free values; one given twice
// fails, once the record's own fields are settled.
template <class R, class... Fields>
Status decode_described(Source& source, R& out, const RecordWithExtra<R, Fields...>& spec) {
  auto shape = source.begin_record(spec.record.name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (*shape != Shape::Object) return decode_array_form(source, out, spec.record);
  auto& extra = out.*(spec.extra);
  // Named through the member so that json::Value need only be complete where used.
  using Free = std::remove_cvref_t<decltype(extra)>;
  extra = Free::object();
  std::optional<std::string> repeated;
  auto read = decode_object_form(source, out, spec.record, [&](std::string_view key) -> Status {
    std::string name(key);
    Free value;
    if (auto got = source.read_value(value); !got) return got;
    if (extra.contains(name)) {
      if (!repeated) repeated = std::move(name);
    } else {
      extra.emplace(std::move(name), std::move(value));
    }
    return {};
  });
  if (!read) return read;
  if (repeated) {
    return std::unexpected(
        source.error("duplicate entry with key " + json::debug_string(*repeated)));
  }
  return {};
}

template <class R, class... Fields>
void write_described(json::Writer& writer, const R& value,
                     const RecordWithExtra<R, Fields...>& spec) {
  write_described(writer, value, spec.record);
}

template <class R, class... Fields>
void write_described(json::Writer& writer, const R& value, const RecordSpec<R, Fields...>& spec) {
  writer.begin_object();
  std::apply(
      [&](const auto&... fields) {
        ((writer.key(fields.key),
          Codec<typename std::decay_t<decltype(fields)>::member_type>::write(
              writer, value.*(fields.member))),
         ...);
      },
      spec.fields);
  writer.end_object();
}

template <class E, std::size_t N>
Status decode_described(Source& source, E& out, const EnumSpec<E, N>& spec) {
  auto index = source.read_variant(spec.names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = spec.values[*index];
  return {};
}

template <class E, std::size_t N>
void write_described(json::Writer& writer, E value, const EnumSpec<E, N>& spec) {
  for (std::size_t index = 0; index < N; ++index) {
    if (spec.values[index] == value) {
      writer.string(spec.names[index]);
      return;
    }
  }
  writer.null();
}

}  // namespace detail

template <class T>
struct Codec {
  static const auto& spec() {
    static const auto described = describe(Tag<T>{});
    return described;
  }
  static Status decode(Source& source, T& out) {
    return detail::decode_described(source, out, spec());
  }
  static void write(json::Writer& writer, const T& value) {
    detail::write_described(writer, value, spec());
  }
};

namespace detail {
using DecodeInto = Status (*)(Source&, void*);
template <class T>
Status decode_into(Source& source, void* out) {
  return Codec<T>::decode(source, *static_cast<T*>(out));
}
std::expected<void, json::Error> run_on_json_text(std::string_view text, DecodeInto decode,
                                                  void* out);
std::expected<void, json::Error> run_on_json_value(const json::Value& value, Duplicates duplicates,
                                                   DecodeInto decode, void* out);
const json::Value* find_member(const json::Value& object, std::string_view key);
}  // namespace detail

// Straight from JSON text; failures carry " at line L column C".
template <class T>
std::expected<T, json::Error> from_json(std::string_view text) {
  T value{};
  auto done = detail::run_on_json_text(text, &detail::decode_into<T>, &value);
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

// From a parsed value; failures carry the message alone.
template <class T>
std::expected<T, json::Error> from_value(const json::Value& value,
                                         Duplicates duplicates = Duplicates::Accept) {
  T result{};
  auto done = detail::run_on_json_value(value, duplicates, &detail::decode_into<T>, &result);
  if (!done) return std::unexpected(std::move(done.error()));
  return result;
}

// The member `key` of a command's argument object decoded as T; nullopt when
// the key is not there. Members given twice inside it are refused.
template <class T>
std::expected<std::optional<T>, json::Error> argument(const json::Value& arguments,
                                                      std::string_view key,
                                                      Duplicates duplicates = Duplicates::Refuse) {
  const json::Value* member = detail::find_member(arguments, key);
  if (member == nullptr) return std::optional<T>();
  auto value = from_value<T>(*member, duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// From any other source (the source checks what may follow the value).
template <class T>
Result<T> from_source(Source& source) {
  T value{};
  if (auto read = Codec<T>::decode(source, value); !read) return std::unexpected(read.error());
  return value;
}

template <class T>
void write(json::Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// Compact JSON, record keys in declaration order.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  json::Writer writer(out);
  Codec<T>::write(writer, value);
  return out;
}

}  // namespace korv::decode
