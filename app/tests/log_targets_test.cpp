/*
 * Checks that log lines name the module that wrote them. Each case provokes one logging path while
 * standard output is captured, and the targets are then pulled out of the captured text. The
 * case's own target must be among them, and every other target found must still fit the naming
 * convention. The cases share one project and one app data folder, so what an earlier case writes
 * there is still present for the later ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/commands/project/settings_files.hpp"
#include "app/tests/bus_fixture.hpp"
#include "storage/project_store.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

// A short area name, the page's own target, or a module path under korv_app.
bool follows_convention(const std::string& target) {
  static const std::regex convention(
      R"((analytics|activity|update|tiles)|webview(:.+)?|korv_app(::[a-z][a-z0-9_]*)*)");
  return std::regex_match(target, convention);
}

// The target of each line "[date][time][target][LEVEL] message".
std::vector<std::string> targets_of(const std::string& output) {
  static const std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[([^\]]*)\]\[[A-Z]+\] )");
  std::vector<std::string> targets;
  // The search is unanchored, so text without the full prefix is skipped. An empty target "[]" is
  // still returned, as an empty string, which the convention then rejects.
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    targets.push_back((*it)[1]);
  }
  return targets;
}

class LogTargets : public BusFixture {
 protected:
  std::string path_args(const fs::path& path) const { return "{\"path\":" + json_string_text(path.string()) + "}"; }

  TempDir work;
};

TEST_F(LogTargets, EachModuleThatLogsNamesItselfByTheConvention) {
  const fs::path project = work / "project";
  ASSERT_TRUE(ProjectStore::open(project));
  struct Case {
    const char* what;
    // Returns void because a failed ASSERT_TRUE leaves only the lambda it stands in; the loop
    // below still checks the captured output.
    std::function<void()> act;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"a damaged recent.json on open",
       [&] {
         write_file(app_data / "recent.json", R"({"items":[]})");
         EXPECT_NE(invoke("project_open", path_args(project)).find(R"("ok":true)"), std::string::npos);
       },
       "korv_app::commands::project_lifecycle"},
      {"a schema upgrade",
       [&] {
         // Setting the stored version back to 1 gives the next open an upgrade to run and log.
         ASSERT_TRUE(ProjectStore::open(project)->set_meta("schema_version", "1"));
         ASSERT_TRUE(ProjectStore::open(project));
       },
       "korv_app::storage::schema"},
      {"a template-folder warning",
       [&] {
         fs::create_directories(app_data / "templates");
         write_file(app_data / "templates" / "broken.yaml", "name: Broken\n");
         write_file(work / "survey.csv", "Lat,Lon\n1,2\n");
         EXPECT_NE(invoke("ingest_match", path_args(work / "survey.csv")).find("template 'Broken'"),
                   std::string::npos);
       },
       "korv_app::ingest::template_listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStdout();
    c.act();
    const std::string output = ::testing::internal::GetCapturedStdout();
    const auto targets = targets_of(output);
    EXPECT_NE(std::find(targets.begin(), targets.end(), c.target), targets.end()) << output;
    for (const std::string& target : targets) EXPECT_TRUE(follows_convention(target)) << target;
  }
}

}  // namespace
}  // namespace korv::testing
