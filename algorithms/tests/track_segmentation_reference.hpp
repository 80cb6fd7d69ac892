/*
 * Labels the points of a flight by growing candidate patterns from its segments and then picking
 * them longest first. segment_tracks projects and decimates the points, detection fills the
 * patterns of a TrackDetectionState, selection turns that state into labels for the kept points,
 * and spreading carries those to every point. Detection must come before selection, which reorders
 * the patterns, marks them and moves runs into free_runs. Segment k joins kept points k and k + 1,
 * and a run names its first and last segment, both included.
 */
#pragma once

// Track segmentation in its plain form: the pattern list sorted in full
// before every segment, and every search a scan over the patterns and free
// runs in order. It is slow on long flights; the tests hold the library's
// form to it, and the benchmark measures against it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "algorithms/track_segmentation/track_segments.hpp"

namespace korv::reference {

inline void detect_scan_lines(TrackDetectionState& state) {
  const std::size_t segments = state.points.size() < 2 ? 0 : state.points.size() - 1;
  for (std::size_t segment = 0; segment < segments; ++segment) {
    const auto geometry = plane_segment(state.points, segment);
    if (!geometry) continue;
    if (state.patterns.size() >= 2) {
      // Sorted afresh for every segment, since taking one can change a pattern's place in the
      // order.
      std::stable_sort(state.patterns.begin(), state.patterns.end(), tried_before);
    }
    bool taken = false;
    for (TrackPattern& pattern : state.patterns) {
      // An accepted segment is stored by this call, so the search must end at the first success,
      // or two patterns could hold the same segment.
      if (offer_segment(pattern, state.points, state.params, segment, *geometry)) {
        taken = true;
        break;
      }
    }
    if (!taken) open_pattern(state, segment, *geometry);
  }
}

namespace detail {

struct Found {
  std::size_t end = 0;
  double length = 0.0;
  std::optional<std::size_t> pattern;  // set for a pattern's run
  std::optional<std::size_t> free;     // set for a free run
};

// Finds a run that starts at `cursor`, not one that merely covers it. Selected patterns are
// searched too, as their stretches count toward the budget; merged ones have given their runs to
// free_runs.
inline std::optional<Found> run_at(const TrackDetectionState& state, std::size_t cursor) {
  for (std::size_t position = 0; position < state.patterns.size(); ++position) {
    const TrackPattern& pattern = state.patterns[position];
    if (pattern.merged) continue;
    for (const ScanLine& line : pattern.scan_lines) {
      for (const ScanRun& run : line.runs) {
        if (run.start == cursor) return Found{run.end, run.length, position, std::nullopt};
      }
    }
  }
  for (std::size_t free = 0; free < state.free_runs.size(); ++free) {
    const FreeRun& run = state.free_runs[free];
    if (run.start == cursor) return Found{run.end, run.length, std::nullopt, free};
  }
  return std::nullopt;
}

inline void fill_gaps(TrackDetectionState& state, std::size_t selected) {
  for (std::size_t line_index = 0; line_index < state.patterns[selected].scan_lines.size();
       ++line_index) {
    ScanLine& line = state.patterns[selected].scan_lines[line_index];
    if (line.runs.size() < 2) continue;
    // Built aside and stored after the last gap, so the walks over this line's gaps look up the
    // runs it had at first.
    std::vector<ScanRun> runs;
    for (std::size_t k = 0; k < line.runs.size(); ++k) {
      const ScanRun run = line.runs[k];
      const std::size_t previous_end = k > 0 ? line.runs[k - 1].end : 0;
      // Segments previous_end + 1 to run.start - 1 form the gap: runs 0-2 and 6-8 leave 3 to 5.
      // Comparing with a sum avoids an unsigned wrap when runs are out of order.
      if (k > 0 && run.start > previous_end + 1) {
        const PlanePoint& from = state.points[previous_end + 1];
        const PlanePoint& to = state.points[run.start];
        const double dx = to.x - from.x;
        const double dy = to.y - from.y;
        // With a tolerance of 1.1 and ends 3 m apart the budget is 3.3 m: a walk of 3.2 m fills
        // the gap, one of 3.4 m leaves it open.
        const double budget =
            std::sqrt(dx * dx + dy * dy) * state.params.scan_line_gap_fill_tolerance;
        std::vector<ScanRun> fill;
        std::vector<std::size_t> donors;
        std::vector<std::size_t> claims;
        double walked = 0.0;
        bool given_up = false;
        std::size_t cursor = previous_end + 1;
        while (cursor < run.start) {
          const auto found = run_at(state, cursor);
          // No run starts here, so the walk ends, but what it gathered so far is still used.
          if (!found) break;
          walked += found->length;
          if (walked > budget) {
            given_up = true;
            break;
          }
          const std::size_t at = cursor;
          cursor = found->end + 1;
          if (found->pattern) {
            if (state.patterns[*found->pattern].selected) continue;
            if (std::find(donors.begin(), donors.end(), *found->pattern) == donors.end()) {
              donors.push_back(*found->pattern);
            }
          } else {
            if (state.free_runs[*found->free].claimed) continue;
            claims.push_back(*found->free);
          }
          fill.push_back({at, found->end, found->length});
        }
        // Nothing in the state has changed up to here, so a walk over budget leaves it untouched
        // and its finds are dropped.
        if (!given_up) {
          for (const std::size_t position : donors) {
            TrackPattern& donor = state.patterns[position];
            if (donor.merged || donor.selected) continue;
            donor.merged = true;
            for (const ScanLine& donor_line : donor.scan_lines) {
              for (const ScanRun& donor_run : donor_line.runs) {
                bool claimed = false;
                // A run that went into the gap is freed as claimed; the donor's others stay
                // unclaimed for later gaps. If the donor holds 3-5 and 20-21 and the gap is 3 to
                // 5, only 20-21 stays available.
                for (const ScanRun& taken : fill) {
                  if (taken.start == donor_run.start && taken.end == donor_run.end) claimed = true;
                }
                state.free_runs.push_back(
                    {claimed, donor_run.start, donor_run.end, donor_run.length});
              }
            }
            donor.scan_lines.clear();
          }
          for (const std::size_t free : claims) state.free_runs[free].claimed = true;
          for (const ScanRun& taken : fill) {
            runs.push_back(taken);
            // The pattern's total_length is not raised with it: the ranking was settled before any
            // gap was filled.
            line.length += taken.length;
          }
        }
      }
      runs.push_back(run);
    }
    line.runs = std::move(runs);
  }
}

}  // namespace detail

inline KeptPointLabels build_track_segments(TrackDetectionState& state, std::size_t kept_count) {
  std::stable_sort(
      state.patterns.begin(), state.patterns.end(),
      [](const TrackPattern& a, const TrackPattern& b) { return a.total_length > b.total_length; });
  std::vector<std::size_t> selected;
  std::size_t position = 0;
  while (true) {
    std::optional<std::size_t> next;
    for (std::size_t p = position; p < state.patterns.size(); ++p) {
      if (!state.patterns[p].merged) {
        next = p;
        break;
      }
    }
    if (!next) break;
    // Ends the selection instead of skipping the pattern: a long transit with too few lines keeps
    // every pattern ranked after it from being reported.
    if (state.patterns[*next].scan_lines.size() < state.params.min_pattern_scan_lines) break;
    // Set before the gaps are filled, so the pattern cannot become its own donor.
    state.patterns[*next].selected = true;
    selected.push_back(*next);
    detail::fill_gaps(state, *next);
    position = *next + 1;
  }

  KeptPointLabels out;
  const std::size_t segments = kept_count == 0 ? 0 : kept_count - 1;
  std::vector<TrackLabel> by_segment(segments);
  std::uint32_t pattern_number = 0;
  // Runs on across lines and patterns, so each run gets its own number within the flight: a line
  // of three runs takes 0 to 2 and the next line starts at 3.
  std::uint32_t segment_counter = 0;
  for (const std::size_t p : selected) {
    const TrackPattern& pattern = state.patterns[p];
    for (std::size_t line = 0; line < pattern.scan_lines.size(); ++line) {
      for (const ScanRun& run : pattern.scan_lines[line].runs) {
        for (std::size_t segment = run.start; segment <= run.end; ++segment) {
          if (segment < segments) {
            by_segment[segment] = {pattern_number, static_cast<std::uint32_t>(line),
                                   segment_counter};
          }
        }
        ++segment_counter;
      }
    }
    out.scan_line_count += static_cast<std::uint32_t>(pattern.scan_lines.size());
    ++pattern_number;
  }
  out.pattern_count = pattern_number;
  for (std::size_t k = 0; k < kept_count; ++k) {
    if (k < segments) {
      out.labels.push_back(by_segment[k]);
    } else if (segments > 0) {
      out.labels.push_back(by_segment[segments - 1]);
    } else {
      out.labels.push_back({});
    }
  }
  return out;
}

// Every point takes the label of the nearest kept point at or before it.
inline TrackSegmentationOutcome spread_labels(std::size_t point_count,
                                              const std::vector<std::size_t>& kept,
                                              const KeptPointLabels& kept_labels) {
  TrackSegmentationOutcome outcome;
  outcome.pattern_count = kept_labels.pattern_count;
  outcome.scan_line_count = kept_labels.scan_line_count;
  outcome.labels.resize(point_count);
  // Both lists ascend, so one pass is enough: with kept points 0, 3 and 7, rows 3 to 6 take label
  // 1.
  std::size_t k = 0;
  for (std::size_t index = 0; index < point_count; ++index) {
    while (k + 1 < kept.size() && kept[k + 1] <= index) ++k;
    outcome.labels[index] = kept_labels.labels[k];
    if (!outcome.labels[index].pattern_id) ++outcome.unclassified_count;
  }
  return outcome;
}

inline TrackSegmentationOutcome segment_tracks(std::span<const SensorPointRecord> points,
                                               const TrackSegmentationParams& params) {
  if (points.size() < 2) {
    TrackSegmentationOutcome outcome;
    outcome.labels.resize(points.size());
    outcome.unclassified_count = static_cast<std::uint32_t>(points.size());
    return outcome;
  }
  const std::vector<PlanePoint> plane = project_to_plane(points);
  const std::vector<std::size_t> kept = decimate(plane, params.decimation_step_m);
  TrackDetectionState state;
  state.params = params;
  for (const std::size_t index : kept) state.points.push_back(plane[index]);
  // Qualified because argument-dependent lookup would also find the functions of the same names in
  // korv through the type of the state.
  reference::detect_scan_lines(state);
  return spread_labels(points.size(), kept, reference::build_track_segments(state, kept.size()));
}

}  // namespace korv::reference
