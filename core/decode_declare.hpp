#pragma once

// How a record or an enumeration is declared for decoding and writing.
//
// A record type R is declared once, beside R, by a function found by
// argument-dependent lookup:
//
//   inline auto describe(decode::Tag<TilesConfig>) {
//     using R = TilesConfig;
//     return decode::strict_record("TilesConfig",
//                                  decode::field("zoom_cutoff", &R::zoom_cutoff),
//                                  decode::field("grid_cell_size_deg", &R::grid_cell_size_deg));
//   }
//
// field(key, member) is required, or optional when the member is a
// std::optional (null = absent); field(key, member, fallback) takes the
// fallback when left out. strict_record refuses keys outside the record,
// lenient_record skips them. An enumeration with plain names:
//
//   inline auto describe(decode::Tag<PaletteKind>) {
//     return decode::enumeration<PaletteKind>(
//         {{"rainbow", PaletteKind::Rainbow}, {"blackhot", PaletteKind::Blackhot}});
//   }

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korv::decode {

template <class T>
struct Tag {};

enum class UnknownKeys : unsigned char { Refuse, Skip };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A field that must be given, or may be left out when its member is optional.
template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  static constexpr bool has_fallback = false;
  static constexpr bool may_be_absent = is_optional_v<M>;

  std::string_view key;
  M R::*member;
};

// A field that takes a fallback value when left out.
template <class R, class M>
struct DefaultedField {
  using record_type = R;
  using member_type = M;
  static constexpr bool has_fallback = true;
  static constexpr bool may_be_absent = true;

  std::string_view key;
  M R::*member;
  M fallback;
};

template <class R, class... Fields>
struct RecordSpec {
  std::string_view name;
  UnknownKeys unknown_keys;
  std::tuple<Fields...> fields;
  std::array<std::string_view, sizeof...(Fields)> keys;
};

template <class E, std::size_t N>
struct EnumSpec {
  std::array<std::string_view, N> names;
  std::array<E, N> values;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R, class M, class D>
DefaultedField<R, M> field(std::string_view key, M R::*member, D&& fallback) {
  return {key, member, M(std::forward<D>(fallback))};
}

template <class First, class... Rest>
auto strict_record(std::string_view name, First first, Rest... rest) {
  using R = typename First::record_type;
  return RecordSpec<R, First, Rest...>{
      name, UnknownKeys::Refuse, {first, rest...}, {first.key, rest.key...}};
}

template <class First, class... Rest>
auto lenient_record(std::string_view name, First first, Rest... rest) {
  using R = typename First::record_type;
  return RecordSpec<R, First, Rest...>{
      name, UnknownKeys::Skip, {first, rest...}, {first.key, rest.key...}};
}

template <class E, std::size_t N>
constexpr EnumSpec<E, N> enumeration(const std::pair<std::string_view, E> (&entries)[N]) {
  EnumSpec<E, N> spec{};
  for (std::size_t i = 0; i < N; ++i) {
    spec.names[i] = entries[i].first;
    spec.values[i] = entries[i].second;
  }
  return spec;
}

}  // namespace korv::decode
