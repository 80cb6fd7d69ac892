/*
 * Drives the terms, onboarding, preference and dialog-memory commands through invoke and checks
 * the JSON replies as text, so key order and error wording count. For the settings files the tests
 * also go around the commands: they put bytes into app_data before a call or read them back after
 * it, which ties a reply to what is on disk. Where stored bytes are compared with a fixture, a
 * ScopedStoreClock fixes the time around the one call that writes. Dialog memory needs an open
 * project and is reached through commands alone.
 */
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/project/project_lifecycle.hpp"
#include "app/commands/project/settings_files.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/tests/bus_fixture.hpp"
#include "storage/store_clock.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

// The reply of a setter that succeeded and also of a getter that has nothing stored.
const std::string kNull = R"({"ok":true,"value":null})";

// The message goes in raw and gets its quotes and escapes from json_string_text. The kind is
// pasted between quotes unescaped, so it has to be a plain word such as Io.
std::string error_envelope(std::string_view kind, const std::string& message) {
  return std::string(R"({"ok":false,"error":{"kind":")") + std::string(kind) + R"(","message":)" +
         json_string_text(message) + "}}";
}

// Takes finished JSON text: a string has to pass through json_string_text first or the envelope
// has no quotes around it.
std::string value_envelope(const std::string& json_value) { return R"({"ok":true,"value":)" + json_value + "}"; }

std::string terms_status(bool accepted) {
  return value_envelope(std::string(R"({"accepted":)") + (accepted ? "true" : "false") + R"(,"currentHash":")" +
                        current_terms_hash() + "\"}");
}

class UserSettingsTest : public BusFixture {
 protected:
  fs::path file(std::string_view name) const { return app_data / name; }
  // Writes the file, or removes it for none.
  void put(std::string_view name, const std::optional<std::string>& contents) {
    // Removing a file that is not there is no error, so a case without contents also works when
    // nothing was written before it.
    fs::remove(file(name));
    if (contents) write_file(file(name), *contents);
  }
};

TEST(TermsHash, Fnv1aAndItsText) {
  EXPECT_EQ(hash_text(fnv1a_64("")), "cbf29ce484222325");
  EXPECT_EQ(hash_text(fnv1a_64("a")), "af63dc4c8601ec8c");
  // The hash is compared as text, so small values need their leading zeros: 0xab has two digits
  // and gets fourteen zeros in front.
  EXPECT_EQ(hash_text(0x00ab), "00000000000000ab");
  // Ties the text built into the program to terms.html in the source tree: a change to one without
  // the other gives two different hashes.
  EXPECT_EQ(current_terms_hash(), hash_text(fnv1a_64(read_file(fixture_path("../../commands/project/terms.html")))));
  EXPECT_TRUE(terms_text().ends_with("</html>\r\n"));
  // The hash is over the bytes as stored: a line end turned into LF alone
  // would ask every user to accept the same text again.
  for (std::size_t at = terms_text().find('\n'); at != std::string_view::npos; at = terms_text().find('\n', at + 1)) {
    // The test for at > 0 comes first because a line feed at byte 0 has no byte before it. ASSERT
    // stops at the first bad line end, so a wholly converted file gives one message and not one
    // per line.
    ASSERT_TRUE(at > 0 && terms_text()[at - 1] == '\r') << "a line end without CR at byte " << at;
  }
}

// The usage paragraph says what is sent, from when, and promises no switch.
TEST(TermsText, SaysWhatIsSentAndPromisesNoSetting) {
  const std::string_view text = terms_text();
  for (std::string_view said : {"Once you have accepted these terms, and not before", "Korvel was started, and Korvel was closed",
                                "the name of the import template used", "a button was pressed", "can name files, folders and layers",
                                "random identifier", "Korvel has no setting that turns these events off"}) {
    // The search runs over the raw HTML, so a line break or a tag placed inside one of these
    // phrases fails the test even though the page reads the same.
    EXPECT_NE(text.find(said), std::string_view::npos) << said;
  }
  for (std::string_view promised : {"If you allow it", "turn this off at any time"}) {
    EXPECT_EQ(text.find(promised), std::string_view::npos) << promised;
  }
}

TEST_F(UserSettingsTest, TermsStatusFollowsTheStoredFile) {
  const std::string path = file("tos.json").string();
  struct Case {
    const char* name;
    std::optional<std::string> contents;
    std::string envelope;
  };
  const std::string hash = current_terms_hash();
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The case
  // tells something as long as the hash has a letter from a to f; digits alone would be unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A missing file or a different hash means not accepted, but a file that cannot be parsed is an
  // error. Column 35 is the closing brace: 1 for the opening brace, 14 for the quoted key, 1 for
  // the colon, 18 for the quoted hash of 16 digits, and the brace itself.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, terms_status(false)},
      {"current", R"({"acceptedHash":")" + hash + R"(","acceptedAtMs":1})", terms_status(true)},
      {"upper case", R"({"acceptedHash":")" + upper + R"(","acceptedAtMs":1})", terms_status(false)},
      {"other text", R"({"acceptedHash":"0000000000000000","acceptedAtMs":1})", terms_status(false)},
      {"extra key", R"({"acceptedHash":")" + hash + R"(","more":[1],"acceptedAtMs":1})", terms_status(true)},
      {"no time", R"({"acceptedHash":")" + hash + R"("})",
       error_envelope("Internal", "internal: parse " + path + ": missing field `acceptedAtMs` at line 1 column 35")},
      {"empty array", "[]",
       error_envelope("Internal", "internal: parse " + path +
                                      ": invalid length 0, expected struct Record with 2 elements at line 1 column 2")},
      {"not utf-8", "{\"acceptedHash\":\"\xfe\",\"acceptedAtMs\":1}",
       error_envelope("Io", "io: stream did not contain valid UTF-8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("tos.json", c.contents);
    EXPECT_EQ(invoke("tos_status", "{}"), c.envelope);
  }
}

TEST_F(UserSettingsTest, AcceptAndResetTheTerms) {
  {
    // The stored record contains the time of acceptance, so its bytes can match the fixture only
    // under a fixed clock. The block ends the override before the status is asked.
    ScopedStoreClock clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)); });
    EXPECT_EQ(invoke("tos_accept", "{}"), kNull);
  }
  EXPECT_EQ(read_file(file("tos.json")), read_file(fixture_path("tos_accepted.json")));
  EXPECT_EQ(invoke("tos_status", "{}"), terms_status(true));
  EXPECT_EQ(invoke("tos_reset", "{}"), kNull);
  EXPECT_EQ(invoke("tos_status", "{}"), terms_status(false));
  // Resetting terms that already read as not accepted succeeds too.
  EXPECT_EQ(invoke("tos_reset", "{}"), kNull);
  EXPECT_EQ(invoke("tos_text", "{}"), value_envelope(json_string_text(terms_text())));
}

TEST_F(UserSettingsTest, OnboardingStatusAndMarking) {
  const std::string unseen = value_envelope(R"({"seen":false,"currentVersion":2})");
  const std::string seen = value_envelope(R"({"seen":true,"currentVersion":2})");
  struct Case {
    std::optional<std::string> contents;
    std::string envelope;
  };
  // With current version 2, a stored 1 is unseen while 2 and 3 are both seen, so a file from a
  // newer version does not bring the onboarding back. Unknown keys are ignored, and an array is
  // read by position: [3,5] is version 3 at time 5.
  const std::vector<Case> cases = {
      {std::nullopt, unseen},
      {R"({"seenVersion":1,"seenAtMs":5})", unseen},
      {R"({"seenVersion":2,"seenAtMs":5})", seen},
      {R"({"seenVersion":3,"seenAtMs":5,"x":null})", seen},
      {R"([3,5])", seen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents.value_or("<missing>"));
    put("onboarding.json", c.contents);
    EXPECT_EQ(invoke("onboarding_status", "{}"), c.envelope);
  }
  put("onboarding.json", std::nullopt);
  EXPECT_EQ(invoke("onboarding_reset", "{}"), kNull);
  {
    ScopedStoreClock clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)); });
    EXPECT_EQ(invoke("onboarding_mark_seen", "{}"), kNull);
  }
  EXPECT_EQ(read_file(file("onboarding.json")), read_file(fixture_path("onboarding_seen.json")));
  EXPECT_EQ(invoke("onboarding_status", "{}"), seen);
  EXPECT_EQ(invoke("onboarding_reset", "{}"), kNull);
  // Reset takes the file away and does not write a record that says unseen.
  EXPECT_FALSE(fs::exists(file("onboarding.json")));
}

TEST_F(UserSettingsTest, PreferencesAreKeptByteForByte) {
  EXPECT_EQ(invoke("ui_prefs_get", "{}"), kNull);
  // The value is opaque text to the commands: it need not be JSON, and when it is JSON it must
  // come back unparsed and unformatted.
  const std::vector<std::string> values = {"not json", "", std::string(1'000'000, 'x'),
                                           R"({"basemapId":"dark","is3D":true})"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 20));
    EXPECT_EQ(invoke("ui_prefs_set", "{\"value\":" + json_string_text(value) + "}"), kNull);
    EXPECT_EQ(read_file(file("ui_prefs.json")), value);
    EXPECT_EQ(invoke("ui_prefs_get", "{}"), value_envelope(json_string_text(value)));
  }
  // The byte c3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The file is written
  // directly to get such bytes past the setter.
  write_file(file("ui_prefs.json"), "\xc3\x28");
  EXPECT_EQ(invoke("ui_prefs_get", "{}"), error_envelope("Io", "io: stream did not contain valid UTF-8"));
}

TEST_F(UserSettingsTest, UnwritableFolderFailsAndKeepsTheEarlierFile) {
  EXPECT_EQ(invoke("ui_prefs_set", R"({"value":"first"})"), kNull);
  // Overwriting an existing file in place needs no write permission on its folder. The denial
  // expected below therefore also shows that the setter creates a new entry there.
  fs::permissions(app_data.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const bool enforced = ::access(app_data.path().c_str(), W_OK) != 0;  // root ignores modes
  const std::string reply = invoke("ui_prefs_set", R"({"value":"second"})");
  // The mode is restored before any check or skip can leave the test, so the file can be read and
  // the folder cleaned up. That is why the reply is kept and compared later.
  fs::permissions(app_data.path(), fs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "folder modes are not enforced for this user";
  EXPECT_EQ(reply, error_envelope("Io", "io: Permission denied (os error 13)"));
  EXPECT_EQ(read_file(file("ui_prefs.json")), "first");
}

// A failed replacement leaves no temporary behind, for every settings file.
TEST_F(UserSettingsTest, FailedWriteLeavesNoTemporary) {
  struct Case {
    const char* command;
    const char* args;
    const char* file;
  };
  const Case cases[] = {{"ui_prefs_set", R"({"value":"v"})", "ui_prefs.json"},
                        {"tos_accept", "{}", "tos.json"},
                        {"onboarding_mark_seen", "{}", "onboarding.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A directory at the target name makes the final replacement fail, with error 21 on Linux,
    // while the folder around it stays writable and a temporary could be created.
    fs::create_directories(file(c.file) / "occupied");
    EXPECT_EQ(invoke(c.command, c.args), error_envelope("Io", "io: Is a directory (os error 21)"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_data.path())) names.push_back(entry.path().filename());
    // The listing does not descend, so the blocking directory is the one name expected. A leftover
    // temporary would be a second name, and so would the directory of an earlier case, hence the
    // removal below.
    EXPECT_EQ(names, std::vector<std::string>{c.file});
    fs::remove_all(file(c.file));
  }
}

TEST_F(UserSettingsTest, DialogMemoryBelongsToTheOpenProject) {
  const std::string none = error_envelope("NoActiveProject", "no project is currently open");
  EXPECT_EQ(invoke("ui_dialog_memory_get", "{}"), none);
  EXPECT_EQ(invoke("ui_dialog_memory_set", R"({"value":"x"})"), none);

  TempDir projects;
  auto open = [&](const char* name) {
    const std::string args = "{\"path\":" + json_string_text((projects / name).string()) + "}";
    // A failed ASSERT returns from this lambda only; the test itself goes on.
    ASSERT_TRUE(invoke("project_new", args).starts_with(R"({"ok":true)"));
  };
  open("A");
  EXPECT_EQ(invoke("ui_dialog_memory_get", "{}"), kNull);
  EXPECT_EQ(invoke("ui_dialog_memory_set", R"({"value":"{\"leak\":1}"})"), kNull);
  EXPECT_EQ(invoke("ui_dialog_memory_get", "{}"), value_envelope(R"("{\"leak\":1}")"));
  // A is still open here, so this switches projects without a close, and the value set in A must
  // not show up in B.
  open("B");
  EXPECT_EQ(invoke("ui_dialog_memory_get", "{}"), kNull);
  EXPECT_EQ(invoke("project_close", "{}"), kNull);
  // Running project_new on the folder of A again has to keep what was stored there.
  open("A");
  EXPECT_EQ(invoke("ui_dialog_memory_get", "{}"), value_envelope(R"("{\"leak\":1}")"));
}

}  // namespace
}  // namespace korv::testing
