#pragma once

// The extras of a layer's rows held beside their columns by a run that
// writes the rows out again (lateral correction, track segmentation): each
// row's BLOB as stored, in one arena, or its decoded text, compressed a
// block of rows at a time. Holding the stored bytes rather than the text
// keeps a large layer small, and a row whose extras pass through unchanged
// is written without being encoded again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korv {

// The decoded extras of a run of consecutive rows, compressed together:
// rows of one log share most of their keys and values, which a frame per
// row cannot use.
struct ExtrasTextBlock {
  std::size_t first_row = 0;
  std::vector<std::byte> compressed;  // the texts back to back, one frame
  std::size_t text_bytes = 0;
  std::vector<std::uint32_t> ends;  // each row's end in the texts
  std::vector<bool> present;        // false where the row's extras are NULL
};

class HeldExtras {
 public:
  // Row `row`'s BLOB as stored; empty for NULL (an empty BLOB does not
  // decode, so a read refuses it rather than hold it).
  std::span<const std::byte> stored(std::size_t row) const {
    return {stored_at_[row], stored_size_[row]};
  }
  void reserve(std::size_t rows);
  void push_stored(std::span<const std::byte> blob);
  // Rows whose stored bytes are held.
  std::size_t stored_count() const { return stored_size_.size(); }
  // Frees the arena blocks that only rows before `row` use, for a writer
  // that has written them: a large layer's bytes then go as they are
  // written. Those rows' extras must not be asked for again.
  void release_stored_before(std::size_t row);
  // The stored bytes of every row, once their text is held.
  void drop_stored();

  static constexpr std::size_t kTextBlockRows = 4096;
  // Of extras held as text: the block of row `row`'s text.
  const ExtrasTextBlock& text_block(std::size_t row) const {
    return text_blocks_[row / kTextBlockRows];
  }
  std::size_t text_blocks() const { return text_blocks_.size(); }
  void put_text_block(ExtrasTextBlock block);
  // Frees the text blocks that hold only rows before `row`, as
  // release_stored_before does the stored bytes.
  void release_texts_before(std::size_t row);

 private:
  std::vector<ExtrasTextBlock> text_blocks_;
  std::size_t released_texts_ = 0;
  // Fixed blocks, so the rows' pointers stay valid as the arena grows and a
  // large read never holds its bytes twice while growing.
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t first_row = 0;
  };
  std::vector<Block> blocks_;
  std::size_t released_blocks_ = 0;
  std::size_t block_left_ = 0;
  std::byte* block_next_ = nullptr;
  std::vector<const std::byte*> stored_at_;
  std::vector<std::uint32_t> stored_size_;
};

}  // namespace korv
