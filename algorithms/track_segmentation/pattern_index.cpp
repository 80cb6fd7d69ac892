/*
 * Narrows down which patterns a segment is tried on by keeping them in buckets over the half turn
 * of heading axes. file() copies a pattern's rank, axis and tolerance and keeps its entry in one
 * bucket, sorted by priority. offer() has visited_buckets() list the buckets within reach, then
 * merges them by rank, passing over entries that may_pass() rules out. The copies go stale when a
 * pattern changes, so it must be filed again before the next offer.
 */
#include "algorithms/track_segmentation/pattern_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace korv {
namespace {

constexpr double kPi = std::numbers::pi;
// Far above the rounding of the angles compared (a few units in 1e-15
// radians) and far below any tolerance that matters.
constexpr double kMargin = 1e-9;
constexpr std::uint32_t kMostBuckets = 1024;

std::uint32_t axis_bucket_count(double reach) {
  // Buckets half the reach wide: a segment visits about five.
  if (!(reach > 0.0) || !(reach < kPi / 4.0)) return 1;
  // Rounding down keeps a bucket at least half the reach wide: a reach of 0.2 gives floor(31.4) =
  // 31 buckets of about 0.101.
  return static_cast<std::uint32_t>(
      std::min<double>(kMostBuckets, std::floor(kPi / (reach / 2.0))));
}

}  // namespace

PatternRank rank_of(const TrackPattern& pattern) {
  return {pattern.scan_lines.size(), pattern.total_length, pattern.id};
}

bool ranked_before(const PatternRank& a, const PatternRank& b) {
  // While both have at most two lines, length outranks the line count: one line of 500 goes before
  // two lines totalling 300.
  if (a.lines <= 2 && b.lines <= 2 && a.length != b.length) return a.length > b.length;
  if (a.lines != b.lines) return a.lines > b.lines;
  if (a.length != b.length) return a.length > b.length;
  return a.id > b.id;
}

PatternIndex::PatternIndex(double reach)
    : reach_(std::max(reach, 0.0)),
      width_(kPi / static_cast<double>(axis_bucket_count(reach))),
      axis_buckets_(axis_bucket_count(reach)),
      buckets_(axis_buckets_ + 1) {}

double PatternIndex::heading_axis(double heading) {
  // Headings and means lie within a turn or so of [0, 2π]; the rounding of
  // the steps is far inside the margin.
  double axis = heading;
  if (!(std::abs(axis) < 64.0)) axis = std::fmod(axis, kPi);
  while (axis >= kPi) axis -= kPi;
  while (axis < 0.0) axis += kPi;
  // A tiny negative axis plus π can round to π itself, and a NaN falls through both loops; either
  // comes back as 0, inside the half-open range.
  return axis < kPi ? axis : 0.0;
}

std::uint32_t PatternIndex::bucket_of(double axis) const {
  // The division may round up to axis_buckets_ for an axis just under π, and that number belongs
  // to the bucket every segment meets.
  return std::min(axis_buckets_ - 1, static_cast<std::uint32_t>(axis / width_));
}

bool PatternIndex::may_pass(const Filing& filing, double axis) const {
  const double apart = std::abs(axis - filing.axis);
  // Axes wrap at π: 0.05 and 3.10 lie only about 0.09 apart, round the end.
  return !(std::min(apart, kPi - apart) > filing.tolerance + kMargin);
}

void PatternIndex::visited_buckets(double axis) {
  visited_.clear();
  const auto from = static_cast<long>(std::floor((axis - reach_ - kMargin) / width_)) - 1;
  const auto to = static_cast<long>(std::floor((axis + reach_ + kMargin) / width_)) + 1;
  const auto count = static_cast<long>(axis_buckets_);
  // A range longer than the ring would name a bucket twice, and offer() would then offer its
  // patterns twice.
  if (to - from + 1 >= count) {
    for (std::uint32_t bucket = 0; bucket < axis_buckets_; ++bucket) visited_.push_back(bucket);
  } else {
    for (long bucket = from; bucket <= to; ++bucket) {
      // Negative numbers wrap to the top: with 31 buckets and a reach of 0.2, axis 0.05 gives -3
      // to 3, which become 28, 29, 30, 0, 1, 2, 3.
      visited_.push_back(static_cast<std::uint32_t>(((bucket % count) + count) % count));
    }
  }
  visited_.push_back(axis_buckets_);
}

void PatternIndex::file(std::uint32_t index, const TrackPattern& pattern) {
  if (index >= filings_.size()) filings_.resize(index + 1);
  Filing& filing = filings_[index];
  const auto by_rank = [](const Entry& entry, const PatternRank& rank) {
    return ranked_before(entry.rank, rank);
  };

  Filing next;
  next.rank = rank_of(pattern);
  next.filed = true;
  const DeviationTracker& heading = pattern.heading;
  const double tolerance = heading.weight != 0.0 ? heading.tolerance() : 0.0;
  if (heading.weight != 0.0 && std::isfinite(heading.mean) && tolerance <= reach_) {
    next.axis = heading_axis(heading.mean);
    next.tolerance = tolerance;
    next.bucket = bucket_of(next.axis);
  } else {
    // Any heading may pass: no weight yet, a spread that is not a number, or
    // a tolerance beyond the reach.
    next.tolerance = std::numeric_limits<double>::infinity();
    next.bucket = axis_buckets_;
  }

  const bool same_place = filing.filed && filing.bucket == next.bucket &&
                          filing.rank.lines == next.rank.lines &&
                          filing.rank.length == next.rank.length && filing.rank.id == next.rank.id;
  if (!same_place) {
    if (filing.filed) {
      std::vector<Entry>& old_bucket = buckets_[filing.bucket];
      // The search uses the rank stored at the last filing, since the bucket is sorted by that and
      // not by the pattern's present rank; the walk after it settles equal ranks by index.
      auto at = std::lower_bound(old_bucket.begin(), old_bucket.end(), filing.rank, by_rank);
      while (at->index != index) ++at;
      old_bucket.erase(at);
    }
    std::vector<Entry>& bucket = buckets_[next.bucket];
    bucket.insert(std::lower_bound(bucket.begin(), bucket.end(), next.rank, by_rank),
                  Entry{next.rank, index});
  }
  // Stored even when the entry stays put, as axis and tolerance may have moved within the bucket.
  // It comes last because the old rank and bucket were needed to find the old entry.
  filing = next;
}

std::vector<std::uint32_t> PatternIndex::order() const {
  std::vector<Entry> all;
  for (const auto& bucket : buckets_) all.insert(all.end(), bucket.begin(), bucket.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry& a, const Entry& b) { return ranked_before(a.rank, b.rank); });
  std::vector<std::uint32_t> out;
  out.reserve(all.size());
  for (const Entry& entry : all) out.push_back(entry.index);
  return out;
}

}  // namespace korv
