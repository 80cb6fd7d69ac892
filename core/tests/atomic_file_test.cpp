/*
 * Checks on a real temporary folder that a file is replaced as a whole or not at all.
 * write_file_atomically does it in one call; ReplacingFile splits it into create, write, an
 * optional sync and commit, and drops its temporary when it is destroyed without a commit. The
 * temporary lies beside the target under a lock, and remove_stale_temporaries uses that lock to
 * tell a file in use from a leftover. Most tests therefore count the folder's entries as well as
 * reading contents, since a forgotten temporary shows up as one entry too many.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Direct entries only: hidden names count, "." and ".." do not, and a subfolder counts as one
// whatever it holds.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileAtomically, ReplacesWholeWithUmaskModeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "an older, longer text");
  // Fixes the umask so that the expected modes do not depend on the environment. The old value is
  // kept to be put back below.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(target, "new"));
  ASSERT_TRUE(write_file_atomically(dir / "empty", ""));
  // 0600 has no bits in common with the umask 022, so it must come out unchanged.
  ASSERT_TRUE(write_file_atomically(dir / "secret", "token", 0600));
  // umask returns the value it replaces, so this one call restores the old mask and shows that the
  // writes left 022 in place.
  EXPECT_EQ(::umask(mask), 022u) << "the umask is left as it was";
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir / "empty"), "");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // 0644 is 0666 with the bits of 022 cleared.
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "not mkstemp's 0600";
  ASSERT_EQ(::stat((dir / "secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "secret"), "token");
  // settings.json, empty and secret; a temporary left behind would be a fourth.
  EXPECT_EQ(entries_in(dir.path()), 3u);
}

TEST(WriteFileAtomically, FailuresAreOsErrorsAndKeepTheOldFile) {
  TempDir dir;
  // No folder to make the temporary in.
  auto missing = write_file_atomically(dir / "absent" / "x.json", "text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // The rename fails onto a non-empty folder: the temporary goes, the folder stays.
  fs::create_directories(dir / "taken" / "inside");
  // Writing the temporary succeeds here and only the last step fails, which is the case where
  // there is something to clean up.
  auto onto_folder = write_file_atomically(dir / "taken", "text");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  // Just "taken": its contents are not counted, and no temporary is left beside it.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplacingFile, OnlyACommitReplacesTheTarget) {
  TempDir dir;
  const fs::path target = dir / "out.csv";
  write_file(target, "earlier");
  {
    // The inner block ends the object's life without a commit, so its destructor has to remove the
    // temporary.
    auto file = ReplacingFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    EXPECT_EQ(fs::path(file->temporary_path()).parent_path(), dir.path());
    // The old target and the temporary exist side by side until the commit.
    EXPECT_EQ(entries_in(dir.path()), 2u);
  }
  EXPECT_EQ(read_file(target), "earlier") << "dropped without a commit";
  EXPECT_EQ(entries_in(dir.path()), 1u);

  auto file = ReplacingFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("whole"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(target), "whole");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplacingFile, ASyncedFileStillNeedsTheCommit) {
  TempDir dir;
  const fs::path target = dir / "out.pdf";
  write_file(target, "earlier");
  {
    auto file = ReplacingFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("synced"));
    // sync does not put the file in place: after this block the target still holds its earlier
    // text and the temporary is gone.
    ASSERT_TRUE(file->sync());
  }
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  auto file = ReplacingFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("whole"));
  // The usual full order: write, sync, then commit.
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(target), "whole");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplacingFile, FollowsLinksAndRefusesFolders) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  write_file(dir / "a" / "b" / "real", "old");
  fs::create_symlink("b/real", dir / "a" / "inner");  // relative to its own folder
  // outer leads to a/inner, and that to a/b/real, since a relative link is resolved from the
  // folder it lies in. The write has to land on the last of these.
  fs::create_symlink("a/inner", dir / "outer");
  auto file = ReplacingFile::create(dir / "outer");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->commit());
  // Both links must survive: a rename onto the path as given would have put a regular file in
  // place of outer.
  EXPECT_TRUE(fs::is_symlink(dir / "outer"));
  EXPECT_TRUE(fs::is_symlink(dir / "a" / "inner"));
  EXPECT_EQ(read_file(dir / "a" / "b" / "real"), "new");

  // A dangling link names the file to create.
  fs::create_symlink("made", dir / "dangling");
  auto made = ReplacingFile::create(dir / "dangling");
  ASSERT_TRUE(made);
  // A commit without any write is valid and creates an empty file.
  ASSERT_TRUE(made->commit());
  EXPECT_TRUE(fs::is_regular_file(dir / "made"));

  auto folder = ReplacingFile::create(dir / "a");
  ASSERT_FALSE(folder);
  ASSERT_TRUE(std::holds_alternative<OsError>(folder.error()));
  // A folder is reported as an OsError with EISDIR, not as the NotRegularFile used for devices,
  // FIFOs and sockets.
  EXPECT_EQ(std::get<OsError>(folder.error()).code, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

// A device, a FIFO (with a reader or none), a socket, or a link to one of
// them, is refused before anything is made beside it, and stays as it was.
TEST(ReplacingFile, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  // Creating a device node usually needs privileges. The result is kept as a flag so that the
  // other cases can run without it.
  const bool devices = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "read fifo").c_str(), 0644), 0);
  // O_NONBLOCK lets the read end open at once; a plain open would wait for a writer.
  const int reader = ::open((dir / "read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The rest of the struct is zeroed, so the path copied in below stays terminated; the strict
  // size check before the copy leaves room for that zero.
  sockaddr_un address{.sun_family = AF_UNIX};
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // bind is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("null", dir / "to null");
  fs::create_symlink("to null", dir / "to the link");
  fs::create_symlink("fifo", dir / "to fifo");

  const struct {
    std::string name;
    bool needs_devices;
  } cases[] = {{"null", true},       {"to null", true},   {"to the link", true}, {"fifo", false},
               {"read fifo", false}, {"to fifo", false},  {"socket", false}};
  // Counted once the fixtures are in place, so a temporary made by any case below shows as a
  // difference.
  const std::size_t entries = entries_in(dir.path());
  for (const auto& c : cases) {
    // Without the device node the two links to it dangle, and the stat below would end the test.
    if (c.needs_devices && !devices) continue;
    struct stat before {}, after {};
    // stat follows links, so for a link the inode and mode compared are those of the file it leads
    // to.
    ASSERT_EQ(::stat((dir / c.name).c_str(), &before), 0) << c.name;
    auto file = ReplacingFile::create(dir / c.name);
    ASSERT_FALSE(file) << c.name;
    EXPECT_TRUE(std::holds_alternative<NotRegularFile>(file.error())) << c.name;
    ASSERT_EQ(::stat((dir / c.name).c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(entries_in(dir.path()), entries) << c.name;
  }
  char byte = 0;
  // With no data and no open writer, a FIFO read returns 0. A byte written would give 1, and a
  // writer still holding it open would give -1.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "the reader saw nothing written";
  ::close(reader);
  ::close(listening);
  // Comes last, so the FIFO and socket cases have already been checked when the test is marked as
  // skipped.
  if (!devices) GTEST_SKIP() << "mknod is not permitted here: the device cases did not run";
}

// The temporary's name has one length whatever the target's: a name of the
// longest length the folder takes writes, one byte more fails as the
// system fails it and leaves nothing.
TEST(AtomicWrites, TakeEveryNameTheFolderTakes) {
  TempDir dir;
  // 255 bytes is the usual limit for one file name on Linux. A temporary named after its target
  // plus a suffix would pass it, though the target itself fits.
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  ASSERT_TRUE(write_file_atomically(dir / longest, "whole"));
  EXPECT_EQ(read_file(dir / longest), "whole");
  auto replacing = ReplacingFile::create(dir / longest);
  ASSERT_TRUE(replacing);
  ASSERT_TRUE(replacing->write("again"));
  ASSERT_TRUE(replacing->commit());
  EXPECT_EQ(read_file(dir / longest), "again");

  auto written = write_file_atomically(dir / too_long, "text");
  // The temporary's own short name would fit, so the error has to come from the target's name.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENAMETOOLONG);
  auto refused = ReplacingFile::create(dir / too_long);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<OsError>(refused.error()));
  EXPECT_EQ(std::get<OsError>(refused.error()).code, ENAMETOOLONG);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A second open file description of the same file, as another process
// would hold it.
bool lock_taken_elsewhere(const fs::path& file) {
  // flock belongs to the open file description, not to the process, so a second open conflicts
  // with a lock held by this same test.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as not locked, so a wrong path fails the caller's
  // EXPECT_TRUE.
  if (fd < 0) return false;
  // errno is read before close can change it. If the lock was free, this call takes it, and the
  // close releases it again.
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

// While it is written the temporary is ".korvel-XXXXXX.tmp" beside the
// file it replaces, with its lock held; a clean-up keeps it.
TEST(TemporaryFile, IsLockedWhileItIsWritten) {
  TempDir dir;
  auto file = ReplacingFile::create(dir / "out.csv");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("rows"));
  // Copied before the commit, after which the temporary's name is gone from the folder.
  const fs::path temporary = file->temporary_path();
  EXPECT_EQ(temporary.parent_path(), dir.path());
  const std::string name = temporary.filename().string();
  // 18 is 8 for ".korvel-", 6 for the varying part and 4 for ".tmp".
  EXPECT_TRUE(name.starts_with(".korvel-") && name.ends_with(".tmp") && name.size() == 18) << name;
  EXPECT_TRUE(lock_taken_elsewhere(temporary));
  // The name matches what the clean-up looks for, so only the held lock keeps this file.
  remove_stale_temporaries(dir.path());
  EXPECT_TRUE(fs::exists(temporary));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(dir / "out.csv"), "rows");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // The same locking holds for a TemporaryFile used directly, here with its own mode and suffix.
  auto part = TemporaryFile::create(dir.path(), 0600, ".part");
  ASSERT_TRUE(part);
  EXPECT_TRUE(fs::path(part->path()).filename().string().ends_with(".part"));
  EXPECT_TRUE(lock_taken_elsewhere(part->path()));
  struct stat info {};
  ASSERT_EQ(::stat(part->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A file of either form goes only when its lock is free, whatever process
// ids its name holds; a name of another form, a link or a folder stays.
TEST(RemoveStaleTemporaries, OnlyThoseWhoseLockIsFree) {
  // This test's own process id: a name that holds a live id must still be removed when its lock is
  // free.
  const std::string running = std::to_string(::getpid());
  TempDir dir;
  // Two name forms count: ".korvel-" with exactly six letters or digits, and a base name followed
  // by a process id and a number. The rows that stay miss a form narrowly (five or seven
  // characters, a dash, id 0 or -1, no base name, text after the suffix), have a suffix other than
  // the clean-up's, or are locked.
  const struct {
    std::string name;
    std::string suffix;  // of the clean-up
    bool locked;
    bool removed;
  } cases[] = {
      {".korvel-a1B2c3.tmp", ".tmp", false, true},
      {".korvel-zzzzzz.tmp", ".tmp", true, false},
      {"mcp.json.1.5.tmp", ".tmp", false, true},
      {"mcp.json." + running + ".1.tmp", ".tmp", false, true},
      {"recent.json.77.18446744073709551615.tmp", ".tmp", false, true},
      {"a.b.3.7.tmp", ".tmp", false, true},
      {"mcp.json.9.2.tmp", ".tmp", true, false},
      {".korvel-a1B2c.tmp", ".tmp", false, false},
      {".korvel-a1B2c3d.tmp", ".tmp", false, false},
      {".korvel-a1-2c3.tmp", ".tmp", false, false},
      {".korvel-a1B2c3.part", ".tmp", false, false},
      {".3.1.tmp", ".tmp", false, false},
      {"mcp.json.3.tmp", ".tmp", false, false},
      {"mcp.json.x3.1.tmp", ".tmp", false, false},
      {"mcp.json.3.1x.tmp", ".tmp", false, false},
      {"mcp.json.0.1.tmp", ".tmp", false, false},
      {"mcp.json.-1.1.tmp", ".tmp", false, false},
      {"mcp.json.3.1.tmp.keep", ".tmp", false, false},
      {".korvel-Part01.part", ".part", false, true},
      {".korvel-Part02.part", ".part", true, false},
      {".korvel-Part03.tmp", ".part", false, false},
      {"setup.exe.3.1.tmp", ".part", false, false},
  };
  std::vector<int> locks;
  for (const auto& c : cases) {
    // Each suffix gets its own folder (".tmp" goes to "tmp"), so one clean-up cannot touch the
    // other's cases.
    const fs::path folder = dir / c.suffix.substr(1);
    fs::create_directories(folder);
    write_file(folder / c.name, "secret");
    if (!c.locked) continue;
    // The descriptor stays open in `locks`, since closing it would free the lock before the
    // clean-up runs.
    locks.push_back(::open((folder / c.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  // "folder" and "linked" have six letters, and link.3.3.tmp fits the second form, so these
  // entries stay for what they are and not for their names.
  fs::create_directory(dir / "tmp" / ".korvel-folder.tmp");
  fs::create_symlink(dir / "tmp" / cases[0].name, dir / "tmp" / ".korvel-linked.tmp");
  fs::create_symlink(dir / "tmp" / cases[0].name, dir / "tmp" / "link.3.3.tmp");
  remove_stale_temporaries(dir / "tmp");
  remove_stale_temporaries(dir / "part", ".part");
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.suffix.substr(1) / c.name), !c.removed) << c.name << " cleaned for " << c.suffix;
  }
  EXPECT_TRUE(fs::is_directory(dir / "tmp" / ".korvel-folder.tmp"));
  // The links' target is removed by the clean-up, so they now dangle: is_symlink looks at the link
  // itself, where exists would report false.
  EXPECT_TRUE(fs::is_symlink(dir / "tmp" / ".korvel-linked.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "tmp" / "link.3.3.tmp"));
  // Released only after the checks, as the locked rows must stay locked through both clean-ups.
  for (const int fd : locks) ::close(fd);
  remove_stale_temporaries(dir / "missing");  // no folder: nothing to do
}

}  // namespace
}  // namespace korv
