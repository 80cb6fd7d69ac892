#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileAtomically, ReplacesWholeWithUmaskModeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "an older, longer text");
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(target, "new"));
  ASSERT_TRUE(write_file_atomically(dir / "empty", ""));
  ASSERT_TRUE(write_file_atomically(dir / "secret", "token", 0600));
  EXPECT_EQ(::umask(mask), 022u) << "the umask is left as it was";
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir / "empty"), "");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "not mkstemp's 0600";
  ASSERT_EQ(::stat((dir / "secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "secret"), "token");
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
  auto onto_folder = write_file_atomically(dir / "taken", "text");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplacingFile, OnlyACommitReplacesTheTarget) {
  TempDir dir;
  const fs::path target = dir / "out.csv";
  write_file(target, "earlier");
  {
    auto file = ReplacingFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    EXPECT_EQ(fs::path(file->temporary_path()).parent_path(), dir.path());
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
    ASSERT_TRUE(file->sync());
  }
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  auto file = ReplacingFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("whole"));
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
  fs::create_symlink("a/inner", dir / "outer");
  auto file = ReplacingFile::create(dir / "outer");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  ASSERT_TRUE(file->commit());
  EXPECT_TRUE(fs::is_symlink(dir / "outer"));
  EXPECT_TRUE(fs::is_symlink(dir / "a" / "inner"));
  EXPECT_EQ(read_file(dir / "a" / "b" / "real"), "new");

  // A dangling link names the file to create.
  fs::create_symlink("made", dir / "dangling");
  auto made = ReplacingFile::create(dir / "dangling");
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->commit());
  EXPECT_TRUE(fs::is_regular_file(dir / "made"));

  auto folder = ReplacingFile::create(dir / "a");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

// Only the temporaries of a process that has ended go; a name of another
// form, a running writer's, a link or a folder stays.
TEST(RemoveStaleTemporaries, OnlyThoseOfEndedWriters) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string gone = std::to_string(ended);
  const std::string running = std::to_string(::getpid());
  TempDir dir;
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"mcp.json." + gone + ".1.tmp", true},
      {"recent.json." + gone + ".18446744073709551615.tmp", true},
      {"a.b." + gone + ".7.tmp", true},
      {"mcp.json." + running + ".1.tmp", false},
      {"." + gone + ".1.tmp", false},
      {"mcp.json." + gone + ".tmp", false},
      {"mcp.json.x" + gone + ".1.tmp", false},
      {"mcp.json." + gone + ".1x.tmp", false},
      {"mcp.json.0.1.tmp", false},
      {"mcp.json.-1.1.tmp", false},
      {"mcp.json." + gone + ".1.tmp.keep", false},
  };
  for (const auto& c : cases) write_file(dir / c.name, "secret");
  fs::create_directory(dir.path() / ("folder." + gone + ".2.tmp"));
  fs::create_symlink(dir / cases[0].name, dir / ("link." + gone + ".3.tmp"));
  remove_stale_temporaries(dir.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ("folder." + gone + ".2.tmp")));
  EXPECT_TRUE(fs::is_symlink(dir / ("link." + gone + ".3.tmp")));
  remove_stale_temporaries(dir / "missing");  // no folder: nothing to do
}

}  // namespace
}  // namespace korv
