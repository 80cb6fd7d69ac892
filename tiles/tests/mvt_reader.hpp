/*
 * Decodes tile bytes into plain structs that tests can compare field by field. read_mvt walks the
 * outermost message and hands the bytes of a layer to read_mvt_layer, which does the same for
 * features and values; each step gets a WireReader limited to its own message. Fields the structs
 * have no place for are skipped, and truncated input throws, so a test fails by exception instead
 * of comparing half a tile. The readers borrow the tile's bytes, while the decoded structs own
 * their data.
 */
#pragma once

// A small vector-tile reader for the tests, written from the wire format
// alone (varints, zigzag, length-delimited and packed fields), so a tile is
// checked without the encoder's code or its protobuf library.

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace korv::testing {

// The varint kinds share uint_value as raw bits: Int is not turned into a signed number and Sint
// stays zigzag-encoded. Equality covers the type and every field, so uint 5 and double 5.0 differ.
struct MvtValue {
  enum class Type { String, Float, Double, Int, Uint, Sint, Bool } type = Type::Uint;
  std::uint64_t uint_value = 0;
  double double_value = 0.0;
  std::string text;

  friend bool operator==(const MvtValue&, const MvtValue&) = default;
};

struct MvtFeature {
  std::optional<std::uint64_t> id;
  std::vector<std::uint32_t> tags;
  std::uint32_t type = 0;
  std::vector<std::uint32_t> geometry;

  // The decoded MoveTo point of a one-point feature.
  std::int64_t x() const { return unzigzag(geometry.at(1)); }
  std::int64_t y() const { return unzigzag(geometry.at(2)); }
  // Even numbers are zero or positive, odd ones negative: 4096 gives 2048, 1 gives -1, 3 gives -2.
  static std::int64_t unzigzag(std::uint32_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
};

struct MvtLayer {
  std::uint32_t version = 1;  // the format's default
  std::string name;
  std::vector<MvtFeature> features;
  std::vector<std::string> keys;
  std::vector<MvtValue> values;
  std::uint32_t extent = 4096;

  // The feature's value for `key`, if it has that tag.
  std::optional<MvtValue> property(const MvtFeature& feature, const std::string& key) const {
    // Indexes outside the tables throw through at(); a key without its value at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < feature.tags.size(); i += 2) {
      if (keys.at(feature.tags[i]) == key) return values.at(feature.tags[i + 1]);
    }
    return std::nullopt;
  }
  // The keys of a feature's tags, in tag order.
  std::vector<std::string> tag_keys(const MvtFeature& feature) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < feature.tags.size(); i += 2) out.push_back(keys.at(feature.tags[i]));
    return out;
  }
};

struct MvtTile {
  std::vector<MvtLayer> layers;
};

// A cursor over borrowed bytes, which must outlive it. The reads check the remaining length before
// they move on, and throw on a shortage.
class WireReader {
 public:
  WireReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  bool done() const { return at_ == end_; }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    // Seven bits per byte, lowest first, until a byte with a clear top bit: AC 02 gives 44 + (2 <<
    // 7) = 300. Ten bytes are the most a 64-bit number needs; a tenth with its top bit set ends in
    // the error.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) throw std::runtime_error("truncated varint");
      const std::uint8_t byte = *at_++;
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80u) == 0) return value;
    }
    throw std::runtime_error("varint too long");
  }
  // (field number, wire type)
  std::pair<std::uint32_t, std::uint32_t> key() {
    // For example 26 is field 3 with wire type 2, the key read_mvt looks for before a layer.
    const std::uint64_t k = varint();
    return {static_cast<std::uint32_t>(k >> 3), static_cast<std::uint32_t>(k & 7)};
  }
  WireReader bytes() {
    const std::uint64_t length = varint();
    // Comparing against what is left, before the pointer moves, keeps an oversized length from
    // reaching past the end.
    if (length > static_cast<std::uint64_t>(end_ - at_)) throw std::runtime_error("truncated field");
    WireReader inner(at_, length);
    // The outer position jumps over the whole field at once, so it stays right however much of
    // inner the caller reads.
    at_ += length;
    return inner;
  }
  std::string text() {
    WireReader inner = bytes();
    return std::string(reinterpret_cast<const char*>(inner.at_), inner.end_ - inner.at_);
  }
  std::uint64_t fixed64() {
    if (end_ - at_ < 8) throw std::runtime_error("truncated fixed64");
    std::uint64_t value = 0;
    // Built byte by byte from the low end, so the result does not depend on the host's byte order.
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{at_[i]} << (8 * i);
    at_ += 8;
    return value;
  }
  std::uint32_t fixed32() {
    if (end_ - at_ < 4) throw std::runtime_error("truncated fixed32");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{at_[i]} << (8 * i);
    at_ += 4;
    return value;
  }
  std::vector<std::uint32_t> packed() {
    WireReader inner = bytes();
    std::vector<std::uint32_t> out;
    while (!inner.done()) out.push_back(static_cast<std::uint32_t>(inner.varint()));
    return out;
  }
  // Unknown fields must be consumed exactly, or the next key would be read from the middle of a
  // payload. Group wire types 3 and 4 are not handled and throw.
  void skip(std::uint32_t wire) {
    switch (wire) {
      case 0: varint(); return;
      case 1: fixed64(); return;
      case 2: bytes(); return;
      case 5: fixed32(); return;
      default: throw std::runtime_error("unknown wire type");
    }
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

inline MvtValue read_mvt_value(WireReader in) {
  MvtValue value;
  while (!in.done()) {
    auto [field, wire] = in.key();
    switch (field) {
      case 1: value.type = MvtValue::Type::String; value.text = in.text(); break;
      case 2: {
        value.type = MvtValue::Type::Float;
        const std::uint32_t bits = in.fixed32();
        float f;
        std::memcpy(&f, &bits, 4);
        value.double_value = f;
        break;
      }
      case 3: {
        value.type = MvtValue::Type::Double;
        const std::uint64_t bits = in.fixed64();
        std::memcpy(&value.double_value, &bits, 8);
        break;
      }
      case 4: value.type = MvtValue::Type::Int; value.uint_value = in.varint(); break;
      case 5: value.type = MvtValue::Type::Uint; value.uint_value = in.varint(); break;
      case 6: value.type = MvtValue::Type::Sint; value.uint_value = in.varint(); break;
      case 7: value.type = MvtValue::Type::Bool; value.uint_value = in.varint(); break;
      default: in.skip(wire);
    }
  }
  return value;
}

inline MvtFeature read_mvt_feature(WireReader in) {
  MvtFeature feature;
  while (!in.done()) {
    auto [field, wire] = in.key();
    // Number and wire type must both match; a known number with another wire type is skipped.
    if (field == 1 && wire == 0) feature.id = in.varint();
    else if (field == 2 && wire == 2) feature.tags = in.packed();
    else if (field == 3 && wire == 0) feature.type = static_cast<std::uint32_t>(in.varint());
    else if (field == 4 && wire == 2) feature.geometry = in.packed();
    else in.skip(wire);
  }
  return feature;
}

// Tags are left as indexes, because keys and values may come after the features that use them.
inline MvtLayer read_mvt_layer(WireReader in) {
  MvtLayer layer;
  while (!in.done()) {
    auto [field, wire] = in.key();
    if (field == 15 && wire == 0) layer.version = static_cast<std::uint32_t>(in.varint());
    else if (field == 1 && wire == 2) layer.name = in.text();
    else if (field == 2 && wire == 2) layer.features.push_back(read_mvt_feature(in.bytes()));
    else if (field == 3 && wire == 2) layer.keys.push_back(in.text());
    else if (field == 4 && wire == 2) layer.values.push_back(read_mvt_value(in.bytes()));
    else if (field == 5 && wire == 0) layer.extent = static_cast<std::uint32_t>(in.varint());
    else in.skip(wire);
  }
  return layer;
}

inline MvtTile read_mvt(const std::vector<std::uint8_t>& bytes) {
  WireReader in(bytes.data(), bytes.size());
  MvtTile tile;
  while (!in.done()) {
    auto [field, wire] = in.key();
    if (field == 3 && wire == 2) tile.layers.push_back(read_mvt_layer(in.bytes()));
    else in.skip(wire);
  }
  return tile;
}

// The one layer of a tile of ours; fails the test when there is not exactly one.
inline MvtLayer only_layer(const std::vector<std::uint8_t>& bytes) {
  MvtTile tile = read_mvt(bytes);
  if (tile.layers.size() != 1) throw std::runtime_error("expected one layer");
  return std::move(tile.layers.front());
}

}  // namespace korv::testing
