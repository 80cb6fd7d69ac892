#pragma once

// The candidate patterns of scan-line detection filed by the axis of their
// heading mean, so a segment is offered only to the patterns whose heading
// test it can pass, best first. A pattern that refuses a segment on its
// heading is left exactly as it was, so passing over it changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "algorithms/track_segmentation/scan_lines.hpp"

namespace korv {

// What the priority order reads of a pattern.
struct PatternRank {
  std::size_t lines = 0;
  double length = 0.0;
  std::uint64_t id = 0;
};

PatternRank rank_of(const TrackPattern& pattern);

// The priority order of tried_before.
bool ranked_before(const PatternRank& a, const PatternRank& b);

class PatternIndex {
 public:
  // `reach` bounds the heading tolerance of every pattern the index narrows
  // to its axis; a pattern with a wider one (or none) is a candidate for
  // every segment.
  explicit PatternIndex(double reach);

  // Files pattern `index` (a position in the pattern list) under its
  // present rank, heading mean and tolerance, or files it anew.
  void file(std::uint32_t index, const TrackPattern& pattern);

  // Offers the segment of `heading` to the candidates in priority order
  // until `offer(index)` answers true; answers that index, or none. The
  // patterns offered and refused are listed in `refused()`, since their
  // trackers may have moved: the caller files them again.
  template <class Offer>
  std::optional<std::uint32_t> offer(double heading, Offer&& offer);

  const std::vector<std::uint32_t>& refused() const { return refused_; }

  // Every filed pattern, by its filed rank.
  std::vector<std::uint32_t> order() const;

 private:
  struct Entry {
    PatternRank rank;
    std::uint32_t index = 0;
  };
  struct Filing {
    PatternRank rank;
    double axis = 0.0;
    double tolerance = 0.0;
    std::uint32_t bucket = 0;
    bool filed = false;
  };

  // The heading folded onto [0, π): a line and its reverse share it.
  static double heading_axis(double heading);
  std::uint32_t bucket_of(double axis) const;
  bool may_pass(const Filing& filing, double axis) const;
  void visited_buckets(double axis);

  double reach_;
  double width_;
  std::uint32_t axis_buckets_;
  // axis_buckets_ buckets by axis, then the patterns every segment meets;
  // each in priority order.
  std::vector<std::vector<Entry>> buckets_;
  std::vector<Filing> filings_;
  std::vector<std::uint32_t> visited_;
  std::vector<std::size_t> cursors_;
  std::vector<std::uint32_t> refused_;
};

template <class Offer>
std::optional<std::uint32_t> PatternIndex::offer(double heading, Offer&& offer) {
  refused_.clear();
  const double axis = heading_axis(heading);
  visited_buckets(axis);
  // Each cursor rests on its bucket's next candidate, or past its end.
  cursors_.assign(visited_.size(), 0);
  const auto settle = [&](std::size_t k) {
    const std::vector<Entry>& bucket = buckets_[visited_[k]];
    std::size_t& cursor = cursors_[k];
    while (cursor < bucket.size() && !may_pass(filings_[bucket[cursor].index], axis)) ++cursor;
  };
  for (std::size_t k = 0; k < visited_.size(); ++k) settle(k);
  while (true) {
    const Entry* best = nullptr;
    std::size_t best_k = 0;
    for (std::size_t k = 0; k < visited_.size(); ++k) {
      const std::vector<Entry>& bucket = buckets_[visited_[k]];
      if (cursors_[k] == bucket.size()) continue;
      const Entry& head = bucket[cursors_[k]];
      if (best == nullptr || ranked_before(head.rank, best->rank)) {
        best = &head;
        best_k = k;
      }
    }
    if (best == nullptr) return std::nullopt;
    const std::uint32_t index = best->index;
    ++cursors_[best_k];
    settle(best_k);
    if (offer(index)) return index;
    refused_.push_back(index);
  }
}

}  // namespace korv
