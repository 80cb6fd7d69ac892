#pragma once

// Wind samples as stored in wind_sample (core/wind_sample.hpp), and the
// wind rose's JSON text in its rose_json column.

#include <optional>
#include <string>
#include <string_view>

#include "core/wind_sample.hpp"

namespace korv {

// Compact JSON, keys sectors, speed_bin_edges, counts, sector_pct, total; a
// non-finite edge or percentage is written null.
std::string rose_to_json(const WindRose& rose);
// None for any text that does not read whole as a rose; a null edge or
// percentage reads as NaN, so what the writer wrote reads back.
std::optional<WindRose> rose_from_json(std::string_view text);

}  // namespace korv
