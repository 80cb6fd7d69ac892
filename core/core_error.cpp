/*
 * Renders a CoreError as text in two forms and gives access to the error it wraps. Both forms
 * visit the variant with one lambda per alternative: display() builds a sentence, while debug()
 * names the alternative and hands its payload to the debug_form helpers. Storage and Io pass the
 * request on to the error they hold, so a nested error is rendered by its own type.
 */
#include "core/core_error.hpp"

#include "core/debug_form.hpp"
#include "core/json_write.hpp"

namespace korv {
namespace {

// Merges several lambdas into one callable by inheriting from all of them. The using line is
// needed because call operators from different bases would otherwise be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string CoreError::display() const {
  // No lambda takes a generic argument, so an alternative added to the variant fails to compile
  // here and in debug() until it is given a text.
  return std::visit(Overloaded{
                        [](const ProjectNotInitialized& e) {
                          return "project directory not initialized: " + e.path;
                        },
                        [](const LayerNotFound& e) { return "layer not found: " + e.id.debug(); },
                        [](const LayerNameConflict& e) {
                          // The name goes in as it stands, whereas debug() passes it through
                          // json::debug_string.
                          return "layer name conflict for kind " + std::string(debug_name(e.kind)) +
                                 ": " + e.name;
                        },
                        [](const SchemaVersionUnsupported& e) {
                          // With found 9 and supported 4 this reads "file has 9, app supports up
                          // to 4".
                          return "schema version unsupported: file has " + std::to_string(e.found) +
                                 ", app supports up to " + std::to_string(e.supported);
                        },
                        [](const InvalidInput& e) { return "invalid input: " + e.message; },
                        [](const Storage& e) { return "storage error: " + e.inner.display(); },
                        [](const Io& e) { return "io error: " + e.error.display(); },
                        [](const Cancelled&) { return std::string("cancelled"); },
                    },
                    v_);
}

std::string CoreError::debug(bool pretty) const {
  return std::visit(
      Overloaded{
          [pretty](const ProjectNotInitialized& e) {
            return debug_form::tuple("ProjectNotInitialized", {json::debug_string(e.path)}, pretty);
          },
          [pretty](const LayerNotFound& e) {
            return debug_form::tuple("LayerNotFound", {e.id.debug()}, pretty);
          },
          [pretty](const LayerNameConflict& e) {
            return debug_form::tuple("LayerNameConflict",
                                     {std::string(debug_name(e.kind)), json::debug_string(e.name)},
                                     pretty);
          },
          [pretty](const SchemaVersionUnsupported& e) {
            return debug_form::record(
                "SchemaVersionUnsupported",
                {{"found", std::to_string(e.found)}, {"supported", std::to_string(e.supported)}},
                pretty);
          },
          [pretty](const InvalidInput& e) {
            return debug_form::tuple("InvalidInput", {json::debug_string(e.message)}, pretty);
          },
          [pretty](const Storage& e) {
            // `pretty` is handed down as well, so that the inner error is laid out in the same
            // style as its wrapper.
            return debug_form::tuple("Storage", {e.inner.debug(pretty)}, pretty);
          },
          [pretty](const Io& e) {
            return debug_form::tuple("Io", {e.error.debug(pretty)}, pretty);
          },
          [](const Cancelled&) { return std::string("Cancelled"); },
      },
      v_);
}

const ErrorHolder* CoreError::source() const {
  // The pointer leads into this object's own variant and is valid only while this CoreError lives
  // and is not assigned to. Io gives null too, although it carries an OsError, because that is not
  // an ErrorHolder.
  if (const Storage* storage = get<Storage>()) return &storage->inner;
  return nullptr;
}

}  // namespace korv
