/*
 * Renders an ingest error in two forms: display gives a one-line message, debug a structured form
 * with the alternative's name and its fields. Both visit the variant with one lambda per
 * alternative, so an alternative added to IngestError::Variant needs a branch in each or the visit
 * does not compile. Io and Core hand the work on to the error they carry, and source does so for
 * Core alone.
 */
#include "ingest/errors/ingest_error.hpp"

#include "core/debug_form.hpp"
#include "core/json_write.hpp"

namespace korv {
namespace {

// Merges lambdas into one callable, so that std::visit picks the branch by the type of the held
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A nonzero code decides alone: the text then comes from OsError, and `kind` and `text` are not
// looked at. IngestError::os leaves both empty.
std::string io_display(const IngestError::Io& e) {
  if (e.code != 0) return OsError{e.code}.display();
  return e.text;
}

std::string io_debug(const IngestError::Io& e, bool pretty) {
  if (e.code != 0) return OsError{e.code}.debug(pretty);
  // `kind` goes in as it stands, like a bare name, while the message passes through debug_string.
  // For invalid_utf8 the kind is InvalidData.
  return debug_form::record("Error", {{"kind", e.kind}, {"message", json::debug_string(e.text)}},
                            pretty);
}

}  // namespace

std::string IngestError::display() const {
  return std::visit(
      Overloaded{
          [](const InvalidTemplate& e) {
            return "template '" + e.name + "' is invalid: " + e.message;
          },
          [](const MissingField& e) {
            return "template '" + e.name + "' is missing a required field: " + e.field;
          },
          [](const UnsupportedFileType& e) {
            // The found type comes from the template, so debug_string sets it off from the
            // sentence around it.
            return "unsupported file-type for template '" + e.name +
                   "': " + json::debug_string(e.found) + " (v1 supports CSV only)";
          },
          [](const InvalidRegex& e) {
            return "invalid regex in template '" + e.name + "': " + e.message;
          },
          [](const IngestRow& e) {
            return "ingest error at " + e.file + ":" + std::to_string(e.line) + ": " + e.message;
          },
          [](const IngestSetup& e) { return "ingest setup error: " + e.message; },
          [](const Kml& e) { return "kml parse error: " + e.message; },
          [](const Io& e) { return "io: " + io_display(e); },
          [](const Core& e) { return "core: " + e.error.display(); },
      },
      v_);
}

// `pretty` is also handed to the nested Io and Core errors, so that the inner form follows the
// same layout as the outer one.
std::string IngestError::debug(bool pretty) const {
  using json::debug_string;
  return std::visit(
      Overloaded{
          [pretty](const InvalidTemplate& e) {
            return debug_form::record(
                "InvalidTemplate",
                {{"name", debug_string(e.name)}, {"message", debug_string(e.message)}}, pretty);
          },
          [pretty](const MissingField& e) {
            return debug_form::tuple("MissingField", {debug_string(e.name), debug_string(e.field)},
                                     pretty);
          },
          [pretty](const UnsupportedFileType& e) {
            return debug_form::tuple("UnsupportedFileType",
                                     {debug_string(e.name), debug_string(e.found)}, pretty);
          },
          [pretty](const InvalidRegex& e) {
            return debug_form::record(
                "InvalidRegex",
                {{"name", debug_string(e.name)}, {"message", debug_string(e.message)}}, pretty);
          },
          [pretty](const IngestRow& e) {
            return debug_form::record("IngestRow",
                                      {{"file", debug_string(e.file)},
                                       {"line", std::to_string(e.line)},
                                       {"message", debug_string(e.message)}},
                                      pretty);
          },
          [pretty](const IngestSetup& e) {
            return debug_form::tuple("IngestSetup", {debug_string(e.message)}, pretty);
          },
          [pretty](const Kml& e) {
            return debug_form::tuple("Kml", {debug_string(e.message)}, pretty);
          },
          [pretty](const Io& e) { return debug_form::tuple("Io", {io_debug(e, pretty)}, pretty); },
          [pretty](const Core& e) {
            return debug_form::tuple("Core", {e.error.debug(pretty)}, pretty);
          },
      },
      v_);
}

// Skips the Core wrapper and asks the held CoreError directly. For the other alternatives, Io
// included, the result is null, so callers must test it.
const ErrorHolder* IngestError::source() const {
  if (const Core* core = get<Core>()) return core->error.source();
  return nullptr;
}

}  // namespace korv
