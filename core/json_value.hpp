#pragma once

// The name of the free JSON value without nlohmann's full header; include
// "core/json.hpp" to use one.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

namespace korv::json {

template <class Key, class T, class Compare = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class MarkedMap;

// Objects keep their members in ascending byte order of keys.
using Value = nlohmann::basic_json<MarkedMap>;

}  // namespace korv::json
