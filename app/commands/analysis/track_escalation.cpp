/*
 * Segments one file's flight points at a base decimation step and, when too few are classified,
 * tries wider steps and keeps the best pass tried. The choice and its log line are kept apart, so
 * a file may be segmented before its turn and still be logged in order. A file's local ids are
 * then shifted into the run's number space through counters, which the caller must carry from file
 * to file in file order.
 */
#include "app/commands/analysis/track_escalation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"

namespace korv {

TrackSegmentationOutcome segment_once(const TrackSegmenter& segmenter, std::span<const FlightPoint> points,
                                      const TrackSegmentationParams& params, const ScanProgress& progress) {
  return segmenter ? segmenter(points, params, progress) : segment_tracks(points, params, progress);
}

std::uint32_t classified_count(std::span<const TrackLabel> labels) {
  return static_cast<std::uint32_t>(
      std::ranges::count_if(labels, [](const TrackLabel& label) { return label.pattern_id.has_value(); }));
}

// Returns the chosen pass and, only when a wider step won, the text to log. A stop seen after the
// built-in passes gives an empty result, so callers must check their stop before using it.
FileSegmentation escalate_file(std::uint32_t file_idx, std::span<const FlightPoint> points,
                               const TrackSegmentationParams& params, const TrackSegmenter& segmenter,
                               const ScanProgress& progress, std::stop_token stop) {
  const double step = params.decimation_step_m;
  const std::array<double, 3> steps{step, 2.0 * step, 4.0 * step};
  // The built-in segmenter runs every pass at once over one projection and
  // spreads only the adopted pass's labels; a stand-in is asked pass by
  // pass, only as far as the counts need.
  const bool built_in = !segmenter && step > 0.0;
  std::vector<SegmentationPass> passes;
  if (built_in) passes = segment_tracks_at_steps(points, params, steps, progress, stop);
  if (stop.stop_requested()) return {};
  std::array<std::optional<TrackSegmentationOutcome>, 3> asked;
  const auto classified_at = [&](std::size_t at) {
    if (built_in) return passes[at].classified;
    TrackSegmentationParams stepped = params;
    stepped.decimation_step_m = steps[at];
    asked[at] = segment_once(segmenter, points, stepped, at == 0 ? progress : ScanProgress{});
    return classified_count(asked[at]->labels);
  };
  std::uint32_t best = classified_at(0);
  // A zero, negative or NaN step cannot be widened by doubling, so the single pass stands. Here
  // built_in is false, which is why asked[0] is known to be set.
  if (!(step > 0.0)) return {std::move(*asked[0]), std::nullopt};
  // Keeps the ratio below defined for an empty file, where it would otherwise be 0/0.
  const double denominator = points.size() < 2 ? 1.0 : static_cast<double>(points.size());
  std::size_t adopted = 0;
  for (std::size_t at = 1; at < steps.size(); ++at) {
    // With 1000 points at step 5, 700 classified gives 0.7, so step 10 is tried. If that gives 760
    // it is adopted, and 0.76 still lets step 20 run; 750 there is not more than 760, so step 10
    // stays.
    if (!(best / denominator < 0.8) || stop.stop_requested()) break;
    const std::uint32_t classified = classified_at(at);
    if (classified <= best) continue;
    best = classified;
    adopted = at;
  }
  FileSegmentation out{built_in ? passes[adopted].outcome() : std::move(*asked[adopted]), std::nullopt};
  if (adopted != 0) {
    out.note = fmt::format(
        "track segmentation: file_idx {} auto-escalated decimation {} m -> {} m ({} of {} points classified)",
        file_idx, json::plain_number(step), json::plain_number(steps[adopted]), best, points.size());
  }
  return out;
}

TrackSegmentationOutcome segment_with_escalation(std::uint32_t file_idx,
                                                 std::span<const FlightPoint> points,
                                                 const TrackSegmentationParams& params,
                                                 const TrackSegmenter& segmenter,
                                                 const ScanProgress& progress) {
  FileSegmentation segmented = escalate_file(file_idx, points, params, segmenter, progress);
  if (segmented.note) log::info(log::target::track_segmentation, "{}", *segmented.note);
  return std::move(segmented.outcome);
}

std::vector<TrackLabel> renumber_track_labels(std::span<const TrackLabel> labels,
                                              TrackIdCounters& counters) {
  std::optional<std::uint32_t> last_pattern;
  std::optional<std::uint32_t> last_segment;
  std::map<std::uint32_t, std::uint32_t> last_line_of_pattern;
  for (const TrackLabel& label : labels) {
    if (label.pattern_id) {
      last_pattern = std::max(last_pattern.value_or(0), *label.pattern_id);
      if (label.scan_line_id) {
        auto [line, fresh] = last_line_of_pattern.try_emplace(*label.pattern_id, *label.scan_line_id);
        if (!fresh) line->second = std::max(line->second, *label.scan_line_id);
      }
    }
    if (label.segment_id) last_segment = std::max(last_segment.value_or(0), *label.segment_id);
  }

  const std::uint32_t pattern_base = counters.next_pattern_id;
  const std::uint32_t segment_base = counters.next_segment_id;
  if (last_pattern) counters.next_pattern_id += *last_pattern + 1;
  if (last_segment) counters.next_segment_id += *last_segment + 1;
  std::map<std::uint32_t, std::uint32_t> line_base_of_pattern;
  // The map is walked in ascending pattern order, so line ids do not depend on which pattern's
  // label came first.
  for (const auto& [pattern, last_line] : last_line_of_pattern) {
    line_base_of_pattern[pattern] = counters.next_scan_line_id;
    counters.next_scan_line_id += last_line + 1;
  }

  std::vector<TrackLabel> renumbered;
  renumbered.reserve(labels.size());
  for (const TrackLabel& label : labels) {
    TrackLabel out;
    if (label.pattern_id) {
      out.pattern_id = pattern_base + *label.pattern_id;
      // The entry exists, because the first loop recorded each pattern that has a scan line. A
      // scan line without a pattern is left out, since its index means nothing alone.
      if (label.scan_line_id) out.scan_line_id = line_base_of_pattern[*label.pattern_id] + *label.scan_line_id;
    }
    if (label.segment_id) out.segment_id = segment_base + *label.segment_id;
    renumbered.push_back(out);
  }
  return renumbered;
}

}  // namespace korv
