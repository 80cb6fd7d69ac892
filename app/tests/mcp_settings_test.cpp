/*
 * Runs McpSettings load and save on real temporary folders and compares the loaded values with the
 * bytes and modes left in mcp.json. A load either keeps a usable file byte for byte or writes
 * defaults with a new token, and reading the file again afterwards tells the two apart. File
 * system failures are a third outcome: they come back as errors and also stop McpManager::create.
 * The last test kills a child process in the middle of its saves and then loads what is left.
 */
#include "app/mcp/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "app/mcp/manager.hpp"
#include "app/jobs.hpp"
#include "app/state.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// "{\n  \"enabled\": …" with a 43-character token.
void expect_default_file(const std::string& text, const McpSettings& loaded) {
  EXPECT_TRUE(loaded.enabled);
  EXPECT_EQ(loaded.port, 39200);
  EXPECT_EQ(loaded.token.size(), 43u);
  EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"port\": 39200,\n  \"token\": \"" + loaded.token + "\"\n}");
}

TEST(McpSettings, FreshFolderGetsDefaultsPrivatelyAndAReloadKeepsThem) {
  TempDir dir;
  const fs::path folder = dir / "deeper" / "com.ostrel.korvel";
  auto loaded = McpSettings::load(folder);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const std::string text = read_file(folder / "mcp.json");
  expect_default_file(text, *loaded);
  EXPECT_EQ(mode_of(folder / "mcp.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "deeper"), 0700u) << "missing parents are private too";

  // A token is random, so equal settings prove that the second load read the file and did not make
  // new defaults.
  auto again = McpSettings::load(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  EXPECT_EQ(read_file(folder / "mcp.json"), text);
}

TEST(McpSettings, UnusableFilesAreReplacedByDefaultsWithANewToken) {
  // The port cases stand just outside what a port can be: 65536 is one above the largest, -1 is
  // one below 0, and 1.5 is not whole. The last text is a file cut off inside its token.
  const std::string cases[] = {
      "",
      " \t\r\n",
      "\xEF\xBB\xBF{\"enabled\":true,\"port\":1,\"token\":\"t\"}",
      "{\"enabled\":true,\"port\":1,\"token\":\"t\xFF\"}",
      "{\"enabled\":true,\"port\":1,\"port\":2,\"token\":\"t\"}",
      "{\"enabled\":true,\"token\":\"t\"}",
      "{\"enabled\":true,\"port\":65536,\"token\":\"t\"}",
      "{\"enabled\":true,\"port\":-1,\"token\":\"t\"}",
      "{\"enabled\":true,\"port\":1.5,\"token\":\"t\"}",
      "{\"enabled\":false,\"port\":4000,\"token\":\"\"}",
      "{\"enabled\":true,\"port\":1,\"token\":\"t\"} x",
      "{\n  \"enabled\": false,\n  \"port\": 4000,\n  \"token\": \"abcdefghij",
  };
  for (const std::string& bytes : cases) {
    TempDir dir;
    write_file(dir / "mcp.json", bytes);
    auto loaded = McpSettings::load(dir.path());
    ASSERT_TRUE(loaded) << bytes;
    // Ports and flags that were readable in the bad text do not survive; the defaults replace the
    // whole file.
    expect_default_file(read_file(dir / "mcp.json"), *loaded);
    EXPECT_NE(loaded->token, "t") << bytes;
  }
}

TEST(McpSettings, UsableFilesLoadAsTheyStandAndAreNotRewritten) {
  struct Case {
    std::string bytes;
    McpSettings expected;
  };
  // Key order and spacing are free, an unknown key may even repeat, and an array gives the fields
  // by position: enabled, port, token. Port 0 is accepted.
  const Case cases[] = {
      {"{\"token\":\"abc\",\"port\":4000,\"enabled\":false}", {false, 4000, "abc"}},
      {"{\n\"enabled\" : true ,\"extra\":[1,{\"x\":null}],\"port\":7,\"token\":\"k\",\"extra\":2}", {true, 7, "k"}},
      {"[false,4000,\"t\"]", {false, 4000, "t"}},
      {"{\"enabled\":true,\"port\":0,\"token\":\"zero\"}", {true, 0, "zero"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "mcp.json", c.bytes);
    auto loaded = McpSettings::load(dir.path());
    ASSERT_TRUE(loaded) << c.bytes;
    EXPECT_EQ(*loaded, c.expected) << c.bytes;
    EXPECT_EQ(read_file(dir / "mcp.json"), c.bytes);
  }
}

TEST(McpSettings, SavedFormHasOneKeyPerLine) {
  TempDir dir;
  ASSERT_TRUE((McpSettings{false, 4000, "a\"b"}.save(dir.path())));
  EXPECT_EQ(read_file(dir / "mcp.json"), "{\n  \"enabled\": false,\n  \"port\": 4000,\n  \"token\": \"a\\\"b\"\n}");
}

TEST(McpSettings, FilesOpenToOthersAreNarrowedNotChanged) {
  TempDir dir;
  const std::string bytes = "{\"enabled\":true,\"port\":4000,\"token\":\"shared\"}";
  write_file(dir / "mcp.json", bytes);
  ASSERT_EQ(::chmod((dir / "mcp.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto loaded = McpSettings::load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "shared");
  EXPECT_EQ(mode_of(dir / "mcp.json"), 0600u);
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  EXPECT_EQ(read_file(dir / "mcp.json"), bytes);
}

TEST(McpSettings, AFolderInPlaceOfTheFileFailsTheLoadAndTheManager) {
  TempDir dir;
  // Reading a directory gives EISDIR, error 21, which is passed on instead of being answered with
  // defaults.
  fs::create_directories(dir / "mcp.json");
  auto loaded = McpSettings::load(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "io: Is a directory (os error 21)");
  auto manager = McpManager::create(dir.path(), new_app_state(dir.path()), std::make_shared<Runtime>());
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().serialize(), R"x({"kind":"Io","message":"io: Is a directory (os error 21)"})x");
}

// A writer killed at any moment leaves either the old file or the new one.
TEST(McpSettings, ASaveKilledAtRandomMomentsLeavesALoadableFile) {
  TempDir dir;
  // A complete file must exist before the first kill, which may come before the child has saved at
  // all.
  ASSERT_TRUE((McpSettings{true, 1000, "first"}.save(dir.path())));
  std::mt19937_64 random(49);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t child = ::fork();
    // On -1 the test must stop here, because kill(-1, SIGKILL) would signal every process the user
    // may signal.
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it cannot run the rest of the test; the kill ends it.
    if (child == 0) {
      for (std::uint16_t round = 0;; ++round) {
        McpSettings{round % 2 == 0, static_cast<std::uint16_t>(1000 + round % 50), "saved-" + std::to_string(round)}
            .save(dir.path());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    // Waiting reaps the child and makes sure it no longer writes when the file is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read before the load, since a load would overwrite a damaged file with defaults and hide the
    // damage.
    const std::string before = read_file(dir / "mcp.json");
    auto loaded = McpSettings::load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->token == "first" || loaded->token.starts_with("saved-")) << "kill " << kill << ": " << before;
    EXPECT_EQ(read_file(dir / "mcp.json"), before) << "loaded without defaults, so not rewritten";
  }
}

}  // namespace
}  // namespace korv::testing
