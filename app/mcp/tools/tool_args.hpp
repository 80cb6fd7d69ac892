#pragma once

// The argument records of the tools, beside LayerIdArg (core/layer_id_arg.hpp).
// Keys outside a record are ignored; in array form every field is given,
// an optional one as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/decode_declare.hpp"
#include "core/layer.hpp"

namespace korv {

struct PrewarmArgs {
  std::optional<LayerId> layer_id;  // none: every point layer
};

inline auto describe(decode::Tag<PrewarmArgs>) {
  return decode::lenient_record("PrewarmArgs", decode::field("layerId", &PrewarmArgs::layer_id));
}

struct ProjectOpenArgs {
  std::string name;
};

inline auto describe(decode::Tag<ProjectOpenArgs>) {
  return decode::lenient_record("ProjectOpenArgs", decode::field("name", &ProjectOpenArgs::name));
}

struct QuantileArgs {
  LayerId layer_id;
  std::optional<std::vector<double>> quantiles;  // none: 0.05, 0.5, 0.95
};

inline auto describe(decode::Tag<QuantileArgs>) {
  return decode::lenient_record("QuantileArgs", decode::field("layerId", &QuantileArgs::layer_id),
                                decode::field("quantiles", &QuantileArgs::quantiles));
}

struct SampleRowsArgs {
  LayerId layer_id;
  std::optional<std::uint64_t> n;  // none: 50
};

inline auto describe(decode::Tag<SampleRowsArgs>) {
  return decode::lenient_record("SampleRowsArgs", decode::field("layerId", &SampleRowsArgs::layer_id),
                                decode::field("n", &SampleRowsArgs::n));
}

struct WindGeojsonArgs {
  LayerId layer_id;
};

inline auto describe(decode::Tag<WindGeojsonArgs>) {
  return decode::lenient_record("WindGeojsonArgs",
                                decode::field("layerId", &WindGeojsonArgs::layer_id));
}

}  // namespace korv
