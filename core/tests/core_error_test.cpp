/*
 * Pins the texts that errors produce for users and for logs, and the lookup of a cause inside a
 * wrapped error. Display gives one plain sentence, while debug gives a structured form on one line
 * or, when asked, over several indented lines. Storage errors hold another error of any suitable
 * type, so the tests nest them to see that texts are combined and causes are still found by type.
 */
#include "core/core_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/json.hpp"

namespace korv {
namespace {

// Gets a genuine error from the JSON reader by parsing empty text. The check is an EXPECT because
// an ASSERT would return without a value, which a function with a result does not allow.
CoreError reader_storage_error() {
  auto parsed = json::parse("");
  EXPECT_FALSE(parsed.has_value());
  return CoreError::storage(parsed.error());
}

TEST(CoreErrorDisplay, TableOfTexts) {
  struct Case {
    CoreError error;
    const char* expected;
  };
  const Case cases[] = {
      {CoreError(CoreError::LayerNotFound{LayerId{-1}}), "layer not found: LayerId(-1)"},
      {CoreError(CoreError::LayerNotFound{LayerId{0}}), "layer not found: LayerId(0)"},
      {CoreError(CoreError::LayerNameConflict{LayerKind::Leaks, "Q1"}),
       "layer name conflict for kind Leaks: Q1"},
      {CoreError(CoreError::LayerNameConflict{LayerKind::Wind, ""}),
       "layer name conflict for kind Wind: "},
      {CoreError(CoreError::SchemaVersionUnsupported{3, 2}),
       "schema version unsupported: file has 3, app supports up to 2"},
      {CoreError(CoreError::ProjectNotInitialized{"x"}), "project directory not initialized: x"},
      {CoreError::invalid_input("a\"b\nc"), "invalid input: a\"b\nc"},
      {CoreError::io(OsError{ENOENT}), "io error: No such file or directory (os error 2)"},
      {CoreError::cancelled(), "cancelled"},
      {reader_storage_error(), "storage error: EOF while parsing a value at line 1 column 0"},
  };
  // Display inserts strings as they are: the quote and line break in the invalid input case come
  // out unescaped, and an empty name leaves a trailing space.
  for (const Case& test_case : cases) {
    EXPECT_EQ(test_case.error.display(), test_case.expected);
  }
}

TEST(CoreErrorDisplay, StorageKeepsTheReaderErrorFindable) {
  const CoreError error = reader_storage_error();
  ASSERT_TRUE(error.is<CoreError::Storage>());
  const json::Error* inner = error.get<CoreError::Storage>()->inner.find<json::Error>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->message, "EOF while parsing a value");

  // Wrapped once more, the reader error is still found through the CoreError.
  const ErrorHolder rewrapped(error);
  EXPECT_NE(rewrapped.find<CoreError>(), nullptr);
  const json::Error* found = rewrapped.find<json::Error>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->display(), "EOF while parsing a value at line 1 column 0");
  // A type that is nowhere in the chain gives null, so a caller can test for a cause without
  // knowing what is held.
  EXPECT_EQ(rewrapped.find<OsError>(), nullptr);
}

// Unlike display, debug quotes and escapes strings. The pretty form puts each field on its own
// line with a trailing comma, but keeps LayerId(7) whole, and a variant without data such as
// Cancelled looks the same in both forms.
TEST(CoreErrorDebug, TableOfPlainAndPrettyForms) {
  struct Case {
    CoreError error;
    const char* plain;
    const char* pretty;
  };
  const Case cases[] = {
      {CoreError(CoreError::LayerNotFound{LayerId{7}}), "LayerNotFound(LayerId(7))",
       "LayerNotFound(\n    LayerId(7),\n)"},
      {CoreError(CoreError::SchemaVersionUnsupported{3, 2}),
       "SchemaVersionUnsupported { found: 3, supported: 2 }",
       "SchemaVersionUnsupported {\n    found: 3,\n    supported: 2,\n}"},
      {CoreError(CoreError::LayerNameConflict{LayerKind::Wind, "Flight 2"}),
       "LayerNameConflict(Wind, \"Flight 2\")",
       "LayerNameConflict(\n    Wind,\n    \"Flight 2\",\n)"},
      {CoreError::cancelled(), "Cancelled", "Cancelled"},
      {CoreError::invalid_input("a\"b\n"), R"(InvalidInput("a\"b\n"))",
       "InvalidInput(\n    \"a\\\"b\\n\",\n)"},
      {CoreError::invalid_input("x"), R"(InvalidInput("x"))", "InvalidInput(\n    \"x\",\n)"},
      {CoreError(CoreError::ProjectNotInitialized{"/tmp/p"}), R"(ProjectNotInitialized("/tmp/p"))",
       "ProjectNotInitialized(\n    \"/tmp/p\",\n)"},
      {CoreError::io(OsError{ENOENT}),
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))",
       "Io(\n"
       "    Os {\n"
       "        code: 2,\n"
       "        kind: NotFound,\n"
       "        message: \"No such file or directory\",\n"
       "    },\n"
       ")"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(test_case.error.debug(), test_case.plain);
    EXPECT_EQ(test_case.error.debug(true), test_case.pretty);
  }
}

// A held error with a multi-line pretty form, to show nested indentation.
struct TwoLineError {
  // A held error needs no common base class; this type gets by with these two methods.
  std::string display() const { return "two"; }
  std::string debug(bool pretty) const { return pretty ? "Two {\n    a: 1,\n}" : "Two { a: 1 }"; }
};

// Each Storage level moves every line of the held text, not just its first, four spaces to the
// right. The field a starts with 4 spaces of its own, so it has 8 inside one level and 12 inside
// two.
TEST(CoreErrorDebug, NestedPrettyFormsIndentFourMore) {
  const CoreError inner = CoreError::storage(TwoLineError{});
  EXPECT_EQ(inner.debug(), "Storage(Two { a: 1 })");
  EXPECT_EQ(inner.debug(true), "Storage(\n    Two {\n        a: 1,\n    },\n)");

  const CoreError outer = CoreError::storage(inner);
  EXPECT_EQ(outer.debug(), "Storage(Storage(Two { a: 1 }))");
  EXPECT_EQ(outer.debug(true),
            "Storage(\n"
            "    Storage(\n"
            "        Two {\n"
            "            a: 1,\n"
            "        },\n"
            "    ),\n"
            ")");
  EXPECT_EQ(outer.display(), "storage error: storage error: two");
  // The search passes through both Storage levels to reach the innermost error.
  EXPECT_NE(ErrorHolder(outer).find<TwoLineError>(), nullptr);
}

TEST(OsErrorTexts, DisplayAndDebugByCode) {
  struct Case {
    int code;
    const char* display;
    const char* kind;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)", "NotFound"},
      {EACCES, "Permission denied (os error 13)", "PermissionDenied"},
      {ENOSPC, "No space left on device (os error 28)", "StorageFull"},
      {EDOM, "Numerical argument out of domain (os error 33)", "Uncategorized"},
  };
  // EDOM stands for codes without a kind of their own, which fall back to Uncategorized but keep
  // their system text.
  for (const Case& test_case : cases) {
    const OsError error{test_case.code};
    EXPECT_EQ(error.display(), test_case.display);
    // The comma after the kind makes the whole name match, not just its beginning.
    EXPECT_NE(error.debug().find(std::string("kind: ") + test_case.kind + ","), std::string::npos)
        << error.debug();
  }
  // errno has to be set directly before the call that reads it, as other library calls in between
  // may overwrite it.
  errno = ENOTDIR;
  EXPECT_EQ(OsError::from_errno().code, ENOTDIR);
  EXPECT_EQ(OsError::from(std::make_error_code(std::errc::file_exists)).code, EEXIST);
}

}  // namespace
}  // namespace korv
