/*
 * Checks the list that `load_all_templates` builds from the built-in templates and the YAML files
 * in the "templates" folder under the state's root. One test fixes the order and the source of the
 * entries, the other shows that a single unreadable part turns the whole result into a Format
 * error. Both write real files and then call the loader directly, without a command bus.
 */
#include "app/commands/ingest/ingest_templates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kBuiltinPlus = "Pergam Falcon Plus (position CSV)";

std::string user_template(std::string_view name) {
  return "name: " + std::string(name) +
         "\nfile-type: CSV\nmatch-regex: a\nfile-format: { has-header: true }\n"
         "data-mapping:\n  latitude: { header: a }\n  longitude: { header: b }\n";
}

// The app-data folder as the application finds it: under XDG_DATA_HOME.
fs::path app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return fs::path(xdg ? xdg : fs::temp_directory_path().c_str()) / "korvel-templates-test";
}

TEST(LoadAllTemplates, BuiltinsThenUserFiles) {
  TempDir dir;
  AppState state(dir.path());
  // A missing "templates" folder is not an error; the built-in templates are listed alone.
  auto only_builtins = load_all_templates(state);
  ASSERT_TRUE(only_builtins) << only_builtins.error().display();
  ASSERT_EQ(only_builtins->size(), 4u);
  EXPECT_EQ((*only_builtins)[0].name, kBuiltinPlus);

  fs::create_directories(dir / "templates");
  // Written before a.yaml, so the expected order below comes from file names and not from
  // creation. It reuses a built-in name to show that duplicates are both kept, told apart by
  // `source`.
  write_file(dir / "templates" / "b.yaml", user_template(std::string(kBuiltinPlus)));
  write_file(dir / "templates" / "a.yaml", user_template("Mine"));
  auto listed = load_all_templates(state);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 6u);
  EXPECT_EQ((*listed)[4].name, "Mine");
  EXPECT_EQ((*listed)[5].name, kBuiltinPlus);
  EXPECT_EQ((*listed)[5].source, TemplateSource::User);
  EXPECT_EQ((*listed)[0].source, TemplateSource::Bundled);
}

TEST(LoadAllTemplates, FailuresListNothing) {
  struct Case {
    std::string content;  // of templates/bad.yaml; empty: "templates" is a file
    std::string message;
  };
  // \xc3 opens a two-byte sequence that \x28 cannot continue. The second message stops where the
  // YAML parser's own text begins, which is why only the start is compared.
  const std::vector<Case> cases = {
      {"\xc3\x28", "format: io: stream did not contain valid UTF-8"},
      {"name: Broken\nfile-type: [\n", "format: template 'Broken' is invalid: "},
      {"", "format: io: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const fs::path root = app_data_dir();
    // The path is the same on each run, and a failed ASSERT leaves the loop before the removal at
    // its end, so leftovers are cleared first.
    fs::remove_all(root);
    fs::create_directories(root);
    if (c.content.empty()) {
      write_file(root / "templates", "not a folder");
    } else {
      fs::create_directories(root / "templates");
      // A valid file beside the bad one, sorting before it, shows that no partial list is
      // returned.
      write_file(root / "templates" / "a.yaml", user_template("Good"));
      write_file(root / "templates" / "bad.yaml", c.content);
    }
    AppState state(root);
    auto listed = load_all_templates(state);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is<AppError::Format>());
    EXPECT_TRUE(listed.error().display().starts_with(c.message)) << listed.error().display();
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace korv
