#pragma once

// The text of a large export made in pieces side by side and written in
// the order they were queued, through parallel::OrderedPipeline. At most a
// few pieces are out at a time, so a layer of any size holds only those,
// and the jobs and texts are handed round again rather than allocated
// anew: fresh pages cost a fault each, which adds up over a file of
// hundreds of megabytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/export/export_output.hpp"
#include "core/app_error.hpp"
#include "core/parallel.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/ingest_app_error.hpp"

namespace korv {

struct TextPiece {
  std::string text;
  std::uint64_t rows = 0;
  // What ended the piece early; `text` holds the rows before it, which
  // are written first.
  std::optional<AppError> failure;
};

// `Job` is what one piece is made from; a made job is cleared with its
// clear() and handed back by the next add().
template <class Job>
class OrderedTextWriter {
 public:
  // Fills an empty piece (its text a reused buffer) from one job.
  using MakePiece = std::function<void(const Job&, TextPiece&)>;

  // What `output` buffers is written ahead of the first piece.
  OrderedTextWriter(ExportOutput& output, MakePiece make)
      : output_(output),
        make_(std::move(make)),
        pipeline_(kMostPending, [this](Block& block) { make_block(block); },
                  [this](Block& block) { write_block(block); }) {}
  OrderedTextWriter(const OrderedTextWriter&) = delete;
  OrderedTextWriter& operator=(const OrderedTextWriter&) = delete;

  // Queues `job`, leaving an emptied job with storage to reuse in its
  // place. False once the writing has stopped on a failure: nothing more
  // will be written.
  bool add(Job& job) {
    if (stopped_) return false;
    Block block = pipeline_.spare();
    std::swap(block.job, job);
    pipeline_.add(std::move(block));
    return !stopped_;
  }

  // Waits until every queued job is written, or dropped after a failure.
  // Answers the rows written, or the first failure in queue order: a
  // piece's own, or the write of its text (Format holding the Io variant
  // of IngestError).
  std::expected<std::uint64_t, AppError> finish() {
    pipeline_.finish();
    if (failure_) return std::unexpected(*failure_);
    return rows_;
  }

 private:
  static constexpr std::size_t kMostPending = 10;
  // The disk writes of a long file are started every so many bytes, so
  // they run beside the export rather than all in the final fsync.
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

  struct Block {
    Job job;
    TextPiece piece;
  };

  // After a failure a job is only accounted for, not made.
  void make_block(Block& block) {
    if (!stopped_) make_(block.job, block.piece);
    block.job.clear();
  }

  // In queue order, one block at a time.
  void write_block(Block& block) {
    TextPiece& piece = block.piece;
    if (!stopped_) {
      if (std::optional<AppError> failure = write_piece(piece)) {
        failure_ = std::move(failure);
        stopped_ = true;
      }
      rows_ += piece.rows;
    }
    piece.text.clear();
    piece.rows = 0;
    piece.failure.reset();
  }

  // The buffered lines (the header) go first, once.
  std::optional<AppError> write_piece(TextPiece& piece) {
    auto written = output_.flush();
    if (written) written = output_.write_direct(piece.text);
    if (!written) return app_error_from_ingest(IngestError::os(written.error()));
    unsynced_bytes_ += piece.text.size();
    if (unsynced_bytes_ >= kWritebackBytes) {
      output_.start_writeback();
      unsynced_bytes_ = 0;
    }
    return std::move(piece.failure);
  }

  ExportOutput& output_;
  const MakePiece make_;
  std::atomic<bool> stopped_ = false;
  // The writing's own, read once the pipeline is finished.
  std::uint64_t rows_ = 0;
  std::uint64_t unsynced_bytes_ = 0;
  std::optional<AppError> failure_;
  // Last, so its blocks are finished before the rest goes.
  parallel::OrderedPipeline<Block> pipeline_;
};

}  // namespace korv
