#pragma once

// The JSON reader and the free JSON value it builds.

#include <algorithm>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.hpp"
#include "core/json_value.hpp"
#include "core/json_write.hpp"

namespace korv::json {

// A byte-ordered map that remembers which keys appeared more than once in
// the text (the last value wins), so a decoder can still refuse them.
template <class Key, class T, class Compare, class Allocator>
class MarkedMap : public std::map<Key, T, std::less<>, Allocator> {
  using Base = std::map<Key, T, std::less<>, Allocator>;

 public:
  using Base::Base;
  MarkedMap() = default;
  MarkedMap(const MarkedMap& other) : Base(other), repeated_(copy_of(other.repeated_)) {}
  MarkedMap(MarkedMap&&) noexcept = default;
  MarkedMap& operator=(const MarkedMap& other) {
    Base::operator=(other);
    repeated_ = copy_of(other.repeated_);
    return *this;
  }
  MarkedMap& operator=(MarkedMap&&) noexcept = default;

  void mark_repeated(std::string_view key) {
    if (!repeated_) repeated_ = std::make_unique<std::vector<Key>>();
    if (!was_repeated(key)) repeated_->emplace_back(key);
  }
  bool was_repeated(std::string_view key) const {
    return repeated_ && std::find(repeated_->begin(), repeated_->end(), key) != repeated_->end();
  }
  bool has_repeats() const { return repeated_ && !repeated_->empty(); }

 private:
  static std::unique_ptr<std::vector<Key>> copy_of(const std::unique_ptr<std::vector<Key>>& keys) {
    return keys ? std::make_unique<std::vector<Key>>(*keys) : nullptr;
  }

  // A pointer keeps the map within the allocation size of a plain std::map.
  std::unique_ptr<std::vector<Key>> repeated_;
};

using Object = Value::object_t;
using Array = Value::array_t;

// Strict JSON to a value: no comments, no trailing commas, nesting below 128
// levels, UTF-8 only. Integers are u64, or i64 when negative; a fraction or
// exponent, or an integer too large, gives a float.
std::expected<Value, Error> parse(std::string_view text);

// The value in compact form, object members in key order.
void write_value(Writer& writer, const Value& value);
std::string to_text(const Value& value);
// The same in the writer's pretty layout.
std::string to_pretty_text(const Value& value);

// The value as named in "invalid type: {}, expected …" ("integer `5`", "map").
std::string describe(const Value& value);

}  // namespace korv::json
