#pragma once

// The layer summaries answered by the layer list and layer creation.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer_summary.hpp"
#include "storage/layers.hpp"

namespace korv {

class ProjectStore;

// The row's fields and style with `row_count`; the two content facts absent.
LayerSummary build_layer_summary(const LayerRecord& row, std::uint64_t row_count);

// Every layer in ascending id, with its row count, the sensor model of a
// sensor layer and whether a boundaries layer has named features. Any store
// failure ends the list.
std::expected<std::vector<LayerSummary>, CoreError> list_layer_summaries(const ProjectStore& store);

// Creates the layer and summarises its row: no rows, no content facts.
std::expected<LayerSummary, CoreError> create_layer_summary(const ProjectStore& store,
                                                            std::string_view name, LayerKind kind);

}  // namespace korv
