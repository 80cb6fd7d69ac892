#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace korv {
namespace {

// Stands in for an ingest error: any held error with its own texts.
struct StandInIngestError {
  // Display and debug texts differ on purpose: the first has to appear after "format: ", the
  // second inside "Format(...)".
  std::string display() const { return "header row not found in a.csv"; }
  // The flag is ignored, so this error reads the same in the pretty and the plain form.
  std::string debug(bool /*pretty*/ = false) const { return "HeaderNotFound"; }
};

// The views point at string literals in the table, which outlive the test.
struct DisplayCase {
  AppError error;
  std::string_view kind;
  std::string_view display;
};

TEST(AppErrorTexts, DisplayAndWireFormOfEveryVariant) {
  // ProjectTooNew appears twice, to show that a negative schema number is printed with its sign
  // (v-1).
  const DisplayCase cases[] = {
      {AppError::NoActiveProject{}, "NoActiveProject", "no project is currently open"},
      {AppError::not_a_directory("/p/f.txt"), "NotADirectory", "path is not a directory: /p/f.txt"},
      {AppError::missing_database("/p"), "MissingDatabase",
       "directory does not contain a project (no project.db): /p"},
      {AppError::ProjectTooNew{3, 2}, "ProjectTooNew",
       "project requires a newer version of the app (project schema v3, this app supports up to "
       "v2)"},
      {AppError::ProjectTooNew{-1, 2}, "ProjectTooNew",
       "project requires a newer version of the app (project schema v-1, this app supports up to "
       "v2)"},
      {AppError::Recent{"serialize: out of memory"}, "Recent",
       "recent-projects store: serialize: out of memory"},
      {app_error_from_io(OsError{ENOENT}), "Io", "io: No such file or directory (os error 2)"},
      {AppError::Core{CoreError::invalid_input("x")}, "Core", "core: invalid input: x"},
      {AppError::format(StandInIngestError{}), "Format", "format: header row not found in a.csv"},
      {AppError::SensorMismatch{"a", "b"}, "SensorMismatch",
       "this file comes from a different sensor ('a') than the data already in the layer ('b'); "
       "load it into a separate layer"},
      {AppError::Cancelled{}, "Cancelled", "cancelled"},
      {AppError::internal("background task failed: panic"), "Internal",
       "internal: background task failed: panic"},
  };
  for (const auto& c : cases) {
    // Names the variant in a failure message, as all rows share the same three checks.
    SCOPED_TRACE(std::string(c.kind));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    // The expected JSON is joined without escaping. That holds only while no display text in the
    // table has a double quote, a backslash or a control character; escaping has its own test
    // below.
    std::string wire = "{\"kind\":\"" + std::string(c.kind) + "\",\"message\":\"";
    wire += std::string(c.display) + "\"}";
    EXPECT_EQ(c.error.serialize(), wire);
  }
}

TEST(AppErrorTexts, WireFormEscapesAndPathsTurnLossy) {
  EXPECT_EQ(AppError::missing_database("/p").serialize(),
            R"({"kind":"MissingDatabase","message":"directory does not contain a project (no project.db): /p"})");
  // In the raw string \" and \n are two characters each: the quote and the line break of the
  // message must arrive escaped on the wire.
  EXPECT_EQ(AppError::internal("say \"hi\"\n").serialize(),
            R"({"kind":"Internal","message":"internal: say \"hi\"\n"})");
  // One U+FFFD for each maximal invalid sequence: a lone 0xFF, then a cut-off
  // three-byte sequence.
  const AppError not_dir = AppError::not_a_directory("/p/\xFF" "a\xE2\x82" "b");
  // EF BF BD is U+FFFD in UTF-8. The cut-off pair E2 82 gives one replacement, not two. The
  // literals are split because a following "a" or "b" would be read as another digit of the hex
  // escape.
  EXPECT_EQ(not_dir.display(), "path is not a directory: /p/\xEF\xBF\xBD" "a\xEF\xBF\xBD" "b");
}

// Covers the three shapes: a bare name for a variant without data, parentheses around a single
// value, and braces with field names. Strings are quoted, and nested errors print inside the outer
// one.
TEST(AppErrorTexts, DebugForms) {
  EXPECT_EQ(AppError(AppError::ProjectTooNew{3, 2}).debug(), "ProjectTooNew { found: 3, supported: 2 }");
  EXPECT_EQ(app_error_from_storage(CoreError(CoreError::LayerNotFound{LayerId{7}})).debug(),
            "Core(LayerNotFound(LayerId(7)))");
  EXPECT_EQ(AppError(AppError::NoActiveProject{}).debug(), "NoActiveProject");
  EXPECT_EQ(AppError::missing_database("/p").debug(), "MissingDatabase(\"/p\")");
  EXPECT_EQ(AppError(AppError::SensorMismatch{"a", "b"}).debug(),
            "SensorMismatch { file_template: \"a\", layer_template: \"b\" }");
  // The pretty form puts each field on its own line, indented by four spaces and with a comma
  // after the last one too.
  EXPECT_EQ(AppError(AppError::ProjectTooNew{3, 2}).debug(true),
            "ProjectTooNew {\n    found: 3,\n    supported: 2,\n}");
  EXPECT_EQ(AppError::format(StandInIngestError{}).debug(), "Format(HeaderNotFound)");
}

TEST(AppErrorConversions, FromStoreIoAndIngest) {
  // An unsupported schema becomes a variant of its own, not a wrapped Core error, and both version
  // numbers go with it.
  const AppError too_new =
      app_error_from_storage(CoreError(CoreError::SchemaVersionUnsupported{3, 2}));
  // An ASSERT, because the next lines dereference what get returns for this variant.
  ASSERT_TRUE(too_new.is<AppError::ProjectTooNew>());
  EXPECT_EQ(too_new.get<AppError::ProjectTooNew>()->found, 3);
  EXPECT_EQ(too_new.get<AppError::ProjectTooNew>()->supported, 2);

  // Cancellation is lifted out of the storage error as well, so the wire form has the plain kind
  // "Cancelled" without a "core: " prefix.
  const AppError cancelled = app_error_from_storage(CoreError::cancelled());
  EXPECT_TRUE(cancelled.is<AppError::Cancelled>());
  EXPECT_EQ(cancelled.serialize(), R"({"kind":"Cancelled","message":"cancelled"})");

  // A storage error with no counterpart of its own stays whole inside Core, and its text follows
  // the "core: " prefix.
  const AppError not_found = app_error_from_storage(CoreError(CoreError::LayerNotFound{LayerId{7}}));
  ASSERT_TRUE(not_found.is<AppError::Core>());
  EXPECT_EQ(not_found.display(), "core: layer not found: LayerId(7)");

  const AppError io = app_error_from_io(OsError{EACCES});
  ASSERT_TRUE(io.is<AppError::Io>());
  // The errno value itself is kept, so callers can branch on it and need not parse the text.
  EXPECT_EQ(io.get<AppError::Io>()->error.code, EACCES);

  const AppError format = AppError::format(StandInIngestError{});
  ASSERT_TRUE(format.is<AppError::Format>());
  EXPECT_EQ(format.display(), "format: header row not found in a.csv");
  // The original error stays reachable by its type behind source(); the null check has to pass
  // before find is called on it.
  ASSERT_NE(format.source(), nullptr);
  EXPECT_NE(format.source()->find<StandInIngestError>(), nullptr);
}

TEST(AppErrorConversions, ToolText) {
  // The tool text ends in "in the app", while the wire form checked next keeps the shorter
  // sentence.
  EXPECT_EQ(app_error_tool_text(AppError::NoActiveProject{}),
            (ToolErrorText{ToolErrorText::Kind::NoProject, "no project is currently open in the app"}));
  EXPECT_EQ(AppError(AppError::NoActiveProject{}).serialize(),
            R"({"kind":"NoActiveProject","message":"no project is currently open"})");
  // Samples of the other variants: they share the Application kind and pass their display text on
  // unchanged.
  for (const AppError& other :
       {AppError(AppError::Cancelled{}), AppError::missing_database("/p"),
        app_error_from_storage(CoreError(CoreError::LayerNotFound{LayerId{7}}))}) {
    SCOPED_TRACE(std::string(other.kind()));
    EXPECT_EQ(app_error_tool_text(other),
              (ToolErrorText{ToolErrorText::Kind::Application, other.display()}));
  }
}

}  // namespace
}  // namespace korv
