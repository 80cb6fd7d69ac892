/*
 * Keeps each row's bytes in large arena blocks, recorded by pointer and size, and compressed texts
 * in fixed runs of rows. Rows are pushed in order, and both kinds are freed from the front as a
 * writer moves on.
 */
#include "core/held_extras.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korv {
namespace {

constexpr std::size_t kArenaBlockBytes = std::size_t{1} << 20;

}  // namespace

void HeldExtras::reserve(std::size_t rows) {
  stored_at_.reserve(rows);
  stored_size_.reserve(rows);
}

void HeldExtras::push_stored(std::span<const std::byte> blob) {
  if (blob.size() > block_left_) {
    const std::size_t size = std::max(kArenaBlockBytes, blob.size());
    // The row being pushed is not counted yet, so the size is its own index.
    blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), stored_size_.size()});
    block_next_ = blocks_.back().bytes.get();
    block_left_ = size;
  }
  if (!blob.empty()) std::memcpy(block_next_, blob.data(), blob.size());
  stored_at_.push_back(block_next_);
  stored_size_.push_back(static_cast<std::uint32_t>(blob.size()));
  block_next_ += blob.size();
  block_left_ -= blob.size();
}

// With blocks starting at rows 0, 100 and 250, row 250 frees the first two.
void HeldExtras::release_stored_before(std::size_t row) {
  // A block is done when the next one begins at or before `row`; the last
  // one may still take rows.
  while (released_blocks_ + 1 < blocks_.size() && blocks_[released_blocks_ + 1].first_row <= row) {
    blocks_[released_blocks_++].bytes.reset();
  }
}

void HeldExtras::drop_stored() {
  blocks_.clear();
  released_blocks_ = 0;
  block_left_ = 0;
  block_next_ = nullptr;
  stored_at_ = {};
  stored_size_ = {};
}

void HeldExtras::put_text_block(ExtrasTextBlock block) {
  const std::size_t index = block.first_row / kTextBlockRows;
  if (index >= text_blocks_.size()) text_blocks_.resize(index + 1);
  text_blocks_[index] = std::move(block);
}

void HeldExtras::release_texts_before(std::size_t row) {
  while (released_texts_ < text_blocks_.size() && (released_texts_ + 1) * kTextBlockRows <= row) {
    // Emptied in place, not erased, so a row divided by kTextBlockRows still finds its block.
    text_blocks_[released_texts_++] = ExtrasTextBlock{};
  }
}

}  // namespace korv
