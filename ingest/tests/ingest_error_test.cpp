/*
 * Pins the exact texts of IngestError and its conversion to AppError. The first test builds one
 * error per table row and compares its display and debug forms. The second passes errors through
 * app_error_from_ingest and compares the serialized JSON, then looks inside a converted error to
 * see that the typed original is still held there.
 */
#include "ingest/errors/ingest_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/layer.hpp"
#include "ingest/ingest_app_error.hpp"

namespace korv {
namespace {

TEST(IngestErrorForms, DisplayAndDebugOfEveryVariant) {
  struct Case {
    IngestError error;
    std::string display;
    std::string debug;
  };
  // The debug form quotes and escapes its strings while display inserts most of them as they are:
  // bad "x" appears unchanged in display and as bad \"x\" in debug. The I/O rows expect the
  // system's wording for ENOENT, number 2.
  const std::vector<Case> cases = {
      {IngestError::invalid_template("T", "m"), "template 'T' is invalid: m",
       "InvalidTemplate { name: \"T\", message: \"m\" }"},
      {IngestError{IngestError::MissingField{"T", "data-mapping.latitude"}},
       "template 'T' is missing a required field: data-mapping.latitude",
       "MissingField(\"T\", \"data-mapping.latitude\")"},
      {IngestError{IngestError::UnsupportedFileType{"T", "non-CSV"}},
       "unsupported file-type for template 'T': \"non-CSV\" (v1 supports CSV only)",
       "UnsupportedFileType(\"T\", \"non-CSV\")"},
      {IngestError{IngestError::InvalidRegex{"T", "missing ): ("}},
       "invalid regex in template 'T': missing ): (",
       "InvalidRegex { name: \"T\", message: \"missing ): (\" }"},
      {IngestError{IngestError::IngestRow{"a.csv", 40, "bad \"x\""}},
       "ingest error at a.csv:40: bad \"x\"",
       "IngestRow { file: \"a.csv\", line: 40, message: \"bad \\\"x\\\"\" }"},
      {IngestError{IngestError::IngestSetup{"no header"}}, "ingest setup error: no header",
       "IngestSetup(\"no header\")"},
      {IngestError{IngestError::Kml{"bad ring"}}, "kml parse error: bad ring", "Kml(\"bad ring\")"},
      {IngestError::os(OsError{ENOENT}), "io: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {IngestError::invalid_utf8(), "io: stream did not contain valid UTF-8",
       "Io(Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" })"},
      {IngestError::core(CoreError(CoreError::LayerNotFound{LayerId{7}})),
       "core: layer not found: LayerId(7)", "Core(LayerNotFound(LayerId(7)))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(IngestErrorForms, ConversionToTheCommandError) {
  struct Case {
    IngestError error;
    std::string serialized;
  };
  // Cancellation keeps its own kind and plain message even when wrapped as a core error. The other
  // two rows become Format, with the ingest display text after "format: ", so the layer error
  // carries both prefixes, "format: core: ".
  const std::vector<Case> cases = {
      {IngestError::core(CoreError::cancelled()),
       R"j({"kind":"Cancelled","message":"cancelled"})j"},
      {IngestError::core(CoreError(CoreError::LayerNotFound{LayerId{7}})),
       R"j({"kind":"Format","message":"format: core: layer not found: LayerId(7)"})j"},
      {IngestError::invalid_template("T", "m"),
       R"j({"kind":"Format","message":"format: template 'T' is invalid: m"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serialized);
    const AppError converted = app_error_from_ingest(c.error);
    EXPECT_EQ(converted.serialize(), c.serialized);
  }
  const AppError format = app_error_from_ingest(IngestError::invalid_template("T", "m"));
  ASSERT_TRUE(format.is<AppError::Format>());
  // The assertion before this makes the pointer from get usable here; find then looks up the held
  // error by its type, and a null result means it was not kept.
  const IngestError* held = format.get<AppError::Format>()->error.find<IngestError>();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->is<IngestError::InvalidTemplate>());
}

}  // namespace
}  // namespace korv
