/*
 * Turns the text of a tile request into a layer, an attribute and a tile address, or into nothing
 * at the first rule it breaks. The prefix comes off first, then the query, then the suffix, and
 * what remains is cut into five pieces that are converted separately. The pieces are views into
 * the caller's text, so they hold only while that text lives.
 */
#include "tiles/tile_uri.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace korv {

namespace {

constexpr std::string_view kPrefixes[] = {"korv://tile/", "korv://localhost/tile/"};

// Decimal digits with an optional "+" (and "-" where T is signed).
template <class T>
std::optional<T> parse_integer(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes a minus itself, so without this "+-5" would be read as -5 for a signed
    // type.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses values that do not fit and leftover text: "256" overflows an 8-bit zoom, and "12a"
  // stops at the "a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ColorAttribute> parse_attribute(std::string_view text) {
  for (ColorAttribute attr : {ColorAttribute::Value, ColorAttribute::Altitude, ColorAttribute::AltTtf}) {
    if (text == column_name(attr)) return attr;
  }
  return std::nullopt;
}

// Exactly five non-empty pieces.
std::optional<std::array<std::string_view, 5>> split_path(std::string_view path) {
  std::array<std::string_view, 5> pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t slash = path.find('/');
    const bool last = i + 1 == pieces.size();
    // The first four pieces must be followed by a slash and the fifth must not, so "1/2/3/4" fails
    // at its fourth piece and a sixth segment fails at the fifth.
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    pieces[i] = path.substr(0, slash);
    if (pieces[i].empty()) return std::nullopt;
    if (!last) path.remove_prefix(slash + 1);
  }
  return pieces;
}

}  // namespace

std::optional<TileRequestAddress> parse_tile_uri(std::string_view uri) {
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix : kPrefixes) {
    if (uri.starts_with(prefix)) {
      rest = uri.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  // Cut before the suffix test, so that "7.mvt?v=1" still ends in ".mvt". Without a "?", find
  // gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find('?'));
  if (rest.ends_with(".mvt")) rest.remove_suffix(4);
  const auto pieces = split_path(rest);
  if (!pieces) return std::nullopt;
  const auto layer = parse_integer<std::int64_t>((*pieces)[0]);
  const auto attr = parse_attribute((*pieces)[1]);
  const auto z = parse_integer<std::uint8_t>((*pieces)[2]);
  const auto x = parse_integer<std::uint32_t>((*pieces)[3]);
  const auto y = parse_integer<std::uint32_t>((*pieces)[4]);
  if (!layer || !attr || !z || !x || !y) return std::nullopt;
  return TileRequestAddress{LayerId{*layer}, *attr, TileAddress{*z, *x, *y}};
}

}  // namespace korv
