#pragma once

// Whole-file replacement that a reader never sees half done.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/os_error.hpp"

namespace korv {

// Temporary beside the target, flushed and fsynced, renamed over it; the
// temporary is removed when any step fails. The file is created with `mode`
// less the umask, as a plain create would (0600 for a file holding a secret).
std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes, mode_t mode = 0666);

// Removes what a killed write_file_atomically leaves in `folder`: plain
// files "<name>.<pid>.<n>.tmp" whose process no longer runs. Those of a
// running process, a write that may still be going on, are kept.
void remove_stale_temporaries(const std::filesystem::path& folder);

// The path a write through `target` lands on: symbolic links followed, a
// relative one from its own folder. A dangling link gives the missing file
// it names.
std::string followed_links(const std::filesystem::path& target);

// A file written piece by piece that replaces its target only once it is
// whole. The pieces go into a temporary beside the target, made as
// write_file_atomically makes one; commit() fsyncs it and renames it over
// the target. Dropped without a commit, or after any failed step, the
// temporary is removed and the target is left as it was.
//
// The target is used as given. When it is a symbolic link, the file it
// points to is replaced and the link stays. The new file takes the old
// file's permission bits, or 0666 less the umask when there was none.
class ReplacingFile {
 public:
  // A folder, or an existing file that may not be written, is refused with
  // the error opening it for writing gives, before anything is created.
  static std::expected<ReplacingFile, OsError> create(const std::filesystem::path& target);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // All of `bytes`, retrying short writes and interruptions; a write that
  // accepts nothing fails.
  std::expected<void, OsError> write(std::string_view bytes);
  // Starts the disk writes of what was written so far without waiting for
  // them, so that a long file's fsync at the end finds little left to do.
  // Only a hint: a failure shows at sync() or commit().
  void start_writeback();
  // fsyncs what was written, so that commit() is left only the rename; a
  // failure removes the temporary, as a failed write does.
  std::expected<void, OsError> sync();
  std::expected<void, OsError> commit();

  const std::string& temporary_path() const { return temporary_; }

 private:
  ReplacingFile(std::string replaced, std::string temporary, int fd)
      : replaced_(std::move(replaced)), temporary_(std::move(temporary)), fd_(fd) {}
  void discard();

  std::string replaced_;  // the target with its links followed
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace korv
