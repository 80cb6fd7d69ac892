/*
 * Checks two platform helpers: the glob made for a file extension, and the application-data
 * folder, for which XDG_DATA_HOME must be set before the run.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/glib_folders.hpp"
#include "platform/gtk_shell.hpp"

namespace korv::testing {
namespace {

TEST(DialogFilters, ExtensionsMatchInAnyCase) {
  struct Case {
    const char* extension;
    const char* glob;
  };
  // Letters become a pair of both cases; digits and an inner dot stay as they are.
  for (const Case& c : {Case{"csv", "*.[cC][sS][vV]"}, Case{"KMZ", "*.[kK][mM][zZ]"}, Case{"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
                        Case{"7z", "*.7[zZ]"}, Case{"", "*."}}) {
    EXPECT_EQ(platform::case_insensitive_glob(c.extension), c.glob) << c.extension;
  }
}

TEST(GlibFolders, AppDataIsUnderXdgDataHome) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  auto folder = platform::GlibFolders().app_data_dir();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, std::filesystem::path(data_home) / "com.ostrel.korvel");
}

}  // namespace
}  // namespace korv::testing
