#pragma once

// Whole-file replacement that a reader never sees half done.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/os_error.hpp"

namespace korv {

// The end of a temporary's name unless a writer asks for another.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// A new file in a folder, written in place of a target it is renamed over
// once whole. Its name is ".korvel-" and six letters or digits, then the
// suffix: the same length whatever the target's, so that every name the
// folder can hold can be written. It is held under an exclusive flock from
// its creation until after the rename or its removal, which is how
// remove_stale_temporaries tells a running writer's file from one left by a
// writer that was killed. Dropped without a commit, or after any failed
// step, it is removed.
class TemporaryFile {
 public:
  // Created exclusively with `mode` so that the kernel applies the umask
  // (mkstemp would force 0600 on every file).
  static std::expected<TemporaryFile, OsError> create(const std::filesystem::path& folder, mode_t mode = 0666,
                                                      std::string_view suffix = kTemporarySuffix);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // All of `bytes`, retrying short writes and interruptions; a write that
  // accepts nothing fails.
  std::expected<void, OsError> write(std::string_view bytes);
  // lseek: the new offset from the start.
  std::expected<std::uint64_t, OsError> seek(std::int64_t offset, int whence);
  // The permission bits exactly, the umask not applied.
  std::expected<void, OsError> set_mode(mode_t mode);
  // Starts the disk writes of what was written so far without waiting for
  // them, so that a long file's fsync at the end finds little left to do.
  // Only a hint: a failure shows at sync() or commit().
  void start_writeback();
  // fsyncs what was written, so that commit() is left only the rename.
  std::expected<void, OsError> sync();
  // fsync, then the rename over `target` as given: a symbolic link there is
  // replaced, not followed. The lock goes with the close after it.
  std::expected<void, OsError> commit(const std::filesystem::path& target);
  void discard();

  const std::string& path() const { return path_; }

 private:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Removes the file and answers the failure in errno at the call.
  std::unexpected<OsError> fail();

  std::string path_;
  int fd_ = -1;
};

// A TemporaryFile beside the target with `bytes`, renamed over it. The file
// is created with `mode` less the umask, as a plain create would (0600 for
// a file holding a secret).
std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes, mode_t mode = 0666);

// Removes what killed writers left in `folder`: plain files named as
// TemporaryFile names them with `suffix`, and with ".tmp" also those of the
// earlier form "<name>.<pid>.<n>.tmp", each only while this call holds its
// lock. A file still being written is locked by its writer and stays.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view suffix = kTemporarySuffix);

// The path a write through `target` lands on: symbolic links followed, a
// relative one from its own folder. A dangling link gives the missing file
// it names.
std::string followed_links(const std::filesystem::path& target);

// An existing file under the target, after its links, that is not a
// regular file: a device, a FIFO or a socket. Replacing it would put a
// regular file where the system or another program expects that node.
struct NotRegularFile {};
using ReplaceError = std::variant<OsError, NotRegularFile>;

// A TemporaryFile beside the file a target names, replacing that file only
// once it is whole through commit().
//
// When the target is a symbolic link, the file it points to is replaced and
// the link stays. The new file takes the old file's permission bits, or
// 0666 less the umask when there was none.
class ReplacingFile {
 public:
  // Refused before anything is created: a path holding a NUL byte; an
  // existing file that is not a regular file; a folder, a name the system
  // refuses or a file that may not be written, with the error the system
  // gives for it.
  static std::expected<ReplacingFile, ReplaceError> create(const std::filesystem::path& target);

  std::expected<void, OsError> write(std::string_view bytes) { return temporary_.write(bytes); }
  std::expected<std::uint64_t, OsError> seek(std::int64_t offset, int whence) {
    return temporary_.seek(offset, whence);
  }
  void start_writeback() { temporary_.start_writeback(); }
  std::expected<void, OsError> sync() { return temporary_.sync(); }
  std::expected<void, OsError> commit() { return temporary_.commit(replaced_); }

  const std::string& temporary_path() const { return temporary_.path(); }

 private:
  ReplacingFile(std::string replaced, TemporaryFile temporary)
      : replaced_(std::move(replaced)), temporary_(std::move(temporary)) {}

  std::string replaced_;  // the target with its links followed
  TemporaryFile temporary_;
};

}  // namespace korv
