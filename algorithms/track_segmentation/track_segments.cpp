#include "algorithms/track_segmentation/track_segments.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <tuple>

#include "core/huge_pages.hpp"

namespace korv {
namespace {

struct RunPlace {
  std::uint32_t pattern = 0;  // position in the ordered list
  std::uint32_t line = 0;
  std::uint32_t run = 0;

  friend auto operator<=>(const RunPlace&, const RunPlace&) = default;
};

// The runs of the patterns and the free runs by their first segment, so a
// gap's walk finds the run at its cursor without scanning every pattern.
// Per start the places are kept in the order a scan would meet them:
// pattern, then line, then run. Absorbed patterns keep their entries and
// are passed over, as a scan passes over them. The places as detection
// left them sit in one array by start; the few starts whose places gap
// filling changes get a list of their own.
class RunsByStart {
 public:
  explicit RunsByStart(const TrackDetectionState& state) {
    std::vector<std::uint32_t> count;
    each_run(state, [&](const RunPlace&, std::size_t start) {
      if (start >= count.size()) count.resize(start + 1, 0);
      ++count[start];
    });
    first_.resize(count.size() + 1, 0);
    for (std::size_t start = 0; start < count.size(); ++start) first_[start + 1] = first_[start] + count[start];
    places_.resize(first_.back());
    std::vector<std::uint32_t> filled(first_.begin(), first_.end() - 1);
    // Patterns, lines and runs are walked in order, so each start's places come sorted.
    each_run(state, [&](const RunPlace& place, std::size_t start) { places_[filled[start]++] = place; });
    for (std::size_t free = 0; free < state.free_runs.size(); ++free) {
      add_free(free, state.free_runs[free].start);
    }
  }

  // The first run of a pattern not absorbed that starts at `segment`.
  std::optional<RunPlace> pattern_run(const std::vector<TrackPattern>& patterns,
                                      std::size_t segment) const {
    for (const RunPlace& place : places_at(segment)) {
      if (!patterns[place.pattern].merged) return place;
    }
    return std::nullopt;
  }

  // The first free run that starts at `segment`.
  std::optional<std::size_t> free_run(std::size_t segment) const {
    if (segment >= free_at_.size() || free_at_[segment] == kNone) return std::nullopt;
    return free_at_[segment];
  }

  void add_free(std::size_t free, std::size_t start) {
    if (start >= free_at_.size()) free_at_.resize(start + 1, kNone);
    if (free_at_[start] == kNone) free_at_[start] = free;
  }

  // A scan line's run list is about to be replaced by `runs`.
  void replace_line(std::size_t pattern, std::size_t line, const std::vector<ScanRun>& old_runs,
                    const std::vector<ScanRun>& runs) {
    for (const ScanRun& run : old_runs) {
      std::erase_if(changed(run.start), [&](const RunPlace& place) {
        return place.pattern == pattern && place.line == line;
      });
    }
    for (std::size_t run = 0; run < runs.size(); ++run) {
      auto& places = changed(runs[run].start);
      const RunPlace place{static_cast<std::uint32_t>(pattern), static_cast<std::uint32_t>(line),
                           static_cast<std::uint32_t>(run)};
      places.insert(std::upper_bound(places.begin(), places.end(), place), place);
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  template <class Visit>
  static void each_run(const TrackDetectionState& state, const Visit& visit) {
    for (std::size_t pattern = 0; pattern < state.patterns.size(); ++pattern) {
      const auto& lines = state.patterns[pattern].scan_lines;
      for (std::size_t line = 0; line < lines.size(); ++line) {
        for (std::size_t run = 0; run < lines[line].runs.size(); ++run) {
          visit(RunPlace{static_cast<std::uint32_t>(pattern), static_cast<std::uint32_t>(line),
                         static_cast<std::uint32_t>(run)},
                lines[line].runs[run].start);
        }
      }
    }
  }

  std::span<const RunPlace> places_at(std::size_t start) const {
    if (start < own_list_.size() && own_list_[start] != kNoList) return changed_[own_list_[start]];
    if (start + 1 >= first_.size()) return {};
    return std::span<const RunPlace>(places_).subspan(first_[start], first_[start + 1] - first_[start]);
  }

  std::vector<RunPlace>& changed(std::size_t start) {
    if (start >= own_list_.size()) own_list_.resize(std::max(start + 1, first_.size()), kNoList);
    if (own_list_[start] == kNoList) {
      const std::span<const RunPlace> was = places_at(start);
      own_list_[start] = static_cast<std::uint32_t>(changed_.size());
      changed_.emplace_back(was.begin(), was.end());
    }
    return changed_[own_list_[start]];
  }

  static constexpr std::uint32_t kNoList = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> first_;  // each start's first place in places_, and the end
  std::vector<RunPlace> places_;
  // The starts whose places gap filling changed, each with a list of its own.
  std::vector<std::uint32_t> own_list_;
  std::deque<std::vector<RunPlace>> changed_;
  std::vector<std::size_t> free_at_;
};

double distance(const PlanePoint& a, const PlanePoint& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// What a gap's walk collected, applied only when the gap is bridged.
struct GapFill {
  std::vector<ScanRun> runs;
  std::vector<std::size_t> donors;  // pattern positions, in the order first met
  std::vector<std::size_t> claims;  // free-run positions
};

class GapFiller {
 public:
  explicit GapFiller(TrackDetectionState& state) : state_(state), runs_(state) {}

  void fill_pattern(std::size_t position) {
    for (std::size_t line = 0; line < state_.patterns[position].scan_lines.size(); ++line) {
      if (state_.patterns[position].scan_lines[line].runs.size() >= 2) fill_line(position, line);
    }
  }

 private:
  // The walk sees the line's runs as they were: what it collects joins the
  // line only when the whole line is done.
  void fill_line(std::size_t position, std::size_t line_index) {
    ScanLine& line = state_.patterns[position].scan_lines[line_index];
    std::vector<ScanRun> runs;
    for (std::size_t k = 0; k < line.runs.size(); ++k) {
      const ScanRun run = line.runs[k];
      if (k > 0 && run.start > line.runs[k - 1].end + 1) {
        if (auto fill = walk_gap(line.runs[k - 1].end + 1, run.start)) {
          absorb(*fill);
          for (const ScanRun& taken : fill->runs) {
            runs.push_back(taken);
            line.length += taken.length;
          }
        }
      }
      runs.push_back(run);
    }
    runs_.replace_line(position, line_index, line.runs, runs);
    line.runs = std::move(runs);
  }

  // Walks the gap of segments `from` to `to` - 1; empty when its stretches
  // add up to more than the budget.
  std::optional<GapFill> walk_gap(std::size_t from, std::size_t to) const {
    const auto& points = state_.points;
    assert(to < points.size());
    const double budget =
        distance(points[from], points[to]) * state_.params.scan_line_gap_fill_tolerance;
    GapFill fill;
    double walked = 0.0;
    std::size_t cursor = from;
    while (cursor < to) {
      const std::size_t at = cursor;
      if (const auto place = runs_.pattern_run(state_.patterns, at)) {
        const TrackPattern& owner = state_.patterns[place->pattern];
        const ScanRun& run = owner.scan_lines[place->line].runs[place->run];
        walked += run.length;
        if (walked > budget) return std::nullopt;
        cursor = run.end + 1;
        // Stretches of reported patterns count but stay where they are.
        if (owner.selected) continue;
        if (std::find(fill.donors.begin(), fill.donors.end(), place->pattern) ==
            fill.donors.end()) {
          fill.donors.push_back(place->pattern);
        }
        fill.runs.push_back({at, run.end, run.length});
      } else if (const auto free = runs_.free_run(at)) {
        const FreeRun& run = state_.free_runs[*free];
        walked += run.length;
        if (walked > budget) return std::nullopt;
        cursor = run.end + 1;
        if (run.claimed) continue;
        fill.claims.push_back(*free);
        fill.runs.push_back({at, run.end, run.length});
      } else {
        break;
      }
    }
    return fill;
  }

  // A donor gives up every scan line; its runs outside the gap become free.
  void absorb(const GapFill& fill) {
    for (const std::size_t position : fill.donors) {
      TrackPattern& donor = state_.patterns[position];
      if (donor.merged || donor.selected) continue;
      donor.merged = true;
      for (const ScanLine& line : donor.scan_lines) {
        for (const ScanRun& run : line.runs) {
          const bool claimed =
              std::any_of(fill.runs.begin(), fill.runs.end(), [&](const ScanRun& taken) {
                return taken.start == run.start && taken.end == run.end;
              });
          runs_.add_free(state_.free_runs.size(), run.start);
          state_.free_runs.push_back({claimed, run.start, run.end, run.length});
        }
      }
      donor.scan_lines.clear();
    }
    for (const std::size_t free : fill.claims) state_.free_runs[free].claimed = true;
  }

  TrackDetectionState& state_;
  RunsByStart runs_;
};

KeptPointLabels label_kept_points(const TrackDetectionState& state,
                                  const std::vector<std::size_t>& selected,
                                  std::size_t kept_count) {
  KeptPointLabels out;
  const std::size_t segments = kept_count == 0 ? 0 : kept_count - 1;
  // Kept point k takes segment k's label; the last takes the last segment's.
  out.labels.reserve(kept_count);
  prefer_huge_pages(out.labels);
  out.labels.resize(kept_count);
  std::vector<TrackLabel>& by_segment = out.labels;
  std::uint32_t segment_id = 0;
  for (const std::size_t position : selected) {
    const TrackPattern& pattern = state.patterns[position];
    for (std::size_t line = 0; line < pattern.scan_lines.size(); ++line) {
      for (const ScanRun& run : pattern.scan_lines[line].runs) {
        for (std::size_t segment = run.start; segment <= run.end && segment < segments; ++segment) {
          by_segment[segment] = {out.pattern_count, static_cast<std::uint32_t>(line), segment_id};
        }
        ++segment_id;
      }
    }
    out.scan_line_count += static_cast<std::uint32_t>(pattern.scan_lines.size());
    ++out.pattern_count;
  }
  if (segments > 0) out.labels[kept_count - 1] = out.labels[segments - 1];
  return out;
}

}  // namespace

KeptPointLabels build_track_segments(TrackDetectionState& state, std::size_t kept_count, std::stop_token stop) {
  auto& patterns = state.patterns;
  std::stable_sort(
      patterns.begin(), patterns.end(),
      [](const TrackPattern& a, const TrackPattern& b) { return a.total_length > b.total_length; });

  GapFiller filler(state);
  std::vector<std::size_t> selected;
  for (std::size_t position = 0;; ++position) {
    while (position < patterns.size() && patterns[position].merged) ++position;
    if (position >= patterns.size()) break;
    // A candidate with too few lines ends the selection, even when a
    // shorter one after it has enough.
    if (patterns[position].scan_lines.size() < state.params.min_pattern_scan_lines) break;
    if (stop.stop_requested()) return {};
    patterns[position].selected = true;
    selected.push_back(position);
    filler.fill_pattern(position);
  }
  return label_kept_points(state, selected, kept_count);
}

}  // namespace korv
