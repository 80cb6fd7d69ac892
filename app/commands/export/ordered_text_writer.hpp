#pragma once

// The text of a large export made in pieces on a few worker threads while
// one writer thread writes the finished pieces in the order they were
// queued. The queue is bounded, so a layer of any size holds only a few
// pieces at a time, and the jobs and texts are handed round again rather
// than allocated anew: fresh pages cost a fault each, which adds up over a
// file of hundreds of megabytes.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/export/export_output.hpp"
#include "core/app_error.hpp"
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
// clear() and kept for spare_job().
template <class Job>
class OrderedTextWriter {
 public:
  // Fills an empty piece (its text a reused buffer) from one job.
  using MakePiece = std::function<void(const Job&, TextPiece&)>;

  // What `output` buffers is written ahead of the first piece.
  OrderedTextWriter(ExportOutput& output, std::size_t workers, MakePiece make)
      : output_(output), make_(std::move(make)), most_pending_(2 * std::max<std::size_t>(workers, 1) + 2) {
    threads_.emplace_back([this] { write(); });
    for (std::size_t worker = 0; worker < std::max<std::size_t>(workers, 1); ++worker) {
      threads_.emplace_back([this] { work(); });
    }
  }
  ~OrderedTextWriter() { (void)finish(); }
  OrderedTextWriter(const OrderedTextWriter&) = delete;
  OrderedTextWriter& operator=(const OrderedTextWriter&) = delete;

  // An emptied job whose storage a new one can reuse, or a new one.
  Job spare_job() {
    std::lock_guard lock(mutex_);
    return take(spare_jobs_);
  }

  // Queues a job, waiting while the writer is that far behind. False once
  // the writing has stopped on a failure: nothing more will be written.
  bool add(Job job) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return stopped_ || next_queued_ - next_written_ < most_pending_; });
    if (stopped_) return false;
    jobs_.emplace_back(next_queued_++, std::move(job));
    queued_.notify_one();
    return true;
  }

  // Waits until every queued job is written, or dropped after a failure.
  // Answers the rows written, or the first failure in queue order: a
  // piece's own, or the write of its text (Format holding the Io variant
  // of IngestError).
  std::expected<std::uint64_t, AppError> finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    queued_.notify_all();
    made_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    if (failure_) return std::unexpected(*failure_);
    return rows_;
  }

 private:
  // The disk writes of a long file are started every so many bytes, so
  // they run beside the export rather than all in the final fsync.
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

  template <class T>
  static T take(std::vector<T>& spares) {
    if (spares.empty()) return T{};
    T spare = std::move(spares.back());
    spares.pop_back();
    return spare;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto [sequence, job] = std::move(jobs_.front());
      jobs_.pop_front();
      TextPiece piece;
      piece.text = take(spare_texts_);
      // After a failure the job is only accounted for, not made.
      const bool stopped = stopped_;
      lock.unlock();
      if (!stopped) make_(job, piece);
      job.clear();
      lock.lock();
      spare_jobs_.push_back(std::move(job));
      made_pieces_.emplace(sequence, std::move(piece));
      made_.notify_all();
    }
  }

  void write() {
    std::unique_lock lock(mutex_);
    for (;;) {
      made_.wait(lock, [&] {
        return made_pieces_.contains(next_written_) || (closing_ && next_written_ == next_queued_);
      });
      auto found = made_pieces_.find(next_written_);
      if (found == made_pieces_.end()) return;
      TextPiece piece = std::move(found->second);
      made_pieces_.erase(found);
      const bool stopped = stopped_;
      lock.unlock();
      std::optional<AppError> failure;
      if (!stopped) failure = write_piece(piece);
      piece.text.clear();
      lock.lock();
      spare_texts_.push_back(std::move(piece.text));
      if (!stopped) rows_ += piece.rows;
      if (failure && !stopped_) {
        stopped_ = true;
        failure_ = std::move(failure);
      }
      ++next_written_;
      written_.notify_all();
    }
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
  const std::size_t most_pending_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable made_;
  std::condition_variable written_;
  std::deque<std::pair<std::uint64_t, Job>> jobs_;
  std::map<std::uint64_t, TextPiece> made_pieces_;
  std::vector<Job> spare_jobs_;
  std::vector<std::string> spare_texts_;
  std::uint64_t next_queued_ = 0;
  std::uint64_t next_written_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t unsynced_bytes_ = 0;  // the writer thread's own
  bool closing_ = false;
  bool stopped_ = false;
  std::optional<AppError> failure_;
  std::vector<std::jthread> threads_;
};

}  // namespace korv
