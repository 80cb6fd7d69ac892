/*
 * Renders an application error as text and converts errors of the lower layers into it. display()
 * and debug() visit the variant with one lambda per alternative, so a new alternative without its
 * lambda does not compile, while kind() looks its name up by index. serialize() joins kind() and
 * display() into the wire form. The free functions at the end choose the alternative for a store,
 * system or file-replacement error, and the text for a failed tool call.
 */
#include "core/app_error.hpp"

#include "core/debug_form.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

// Merges the lambdas into one callable for std::visit. The using-declaration puts their call
// operators into one overload set; without it the call would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Indexed by v_.index(), so the order must follow AppError::Variant: MissingDatabase is
// alternative 2 and kKinds[2]. The assertion compares only the counts, so two swapped names would
// still compile and send the wrong kind.
constexpr std::string_view kKinds[] = {
    "NoActiveProject", "NotADirectory", "MissingDatabase", "ProjectTooNew",
    "Recent",          "Io",            "Core",            "Format",
    "SensorMismatch",  "Cancelled",     "Internal"};
static_assert(std::size(kKinds) == std::variant_size_v<AppError::Variant>);

}  // namespace

AppError AppError::not_a_directory(const std::filesystem::path& path) {
  return {NotADirectory{utf8_lossy(path.native())}};
}

AppError AppError::missing_database(const std::filesystem::path& path) {
  return {MissingDatabase{utf8_lossy(path.native())}};
}

std::string_view AppError::kind() const { return kKinds[v_.index()]; }

// std::visit needs one return type from all lambdas, so those returning a bare literal declare
// std::string; the concatenations already give it.
std::string AppError::display() const {
  return std::visit(
      Overloaded{
          [](const NoActiveProject&) -> std::string { return "no project is currently open"; },
          [](const NotADirectory& e) { return "path is not a directory: " + e.path; },
          [](const MissingDatabase& e) {
            return "directory does not contain a project (no project.db): " + e.path;
          },
          [](const ProjectTooNew& e) {
            return "project requires a newer version of the app (project schema v" +
                   std::to_string(e.found) + ", this app supports up to v" +
                   std::to_string(e.supported) + ")";
          },
          [](const Recent& e) { return "recent-projects store: " + e.message; },
          [](const Io& e) { return "io: " + e.error.display(); },
          [](const Core& e) { return "core: " + e.error.display(); },
          [](const Format& e) { return "format: " + e.error.display(); },
          [](const SensorMismatch& e) {
            return "this file comes from a different sensor ('" + e.file_template +
                   "') than the data already in the layer ('" + e.layer_template +
                   "'); load it into a separate layer";
          },
          [](const Cancelled&) -> std::string { return "cancelled"; },
          [](const Internal& e) { return "internal: " + e.message; },
      },
      v_);
}

// Alternatives without data give the bare name. For a held error, pretty goes both to its own
// debug() and to the wrapper, so both levels get the same layout.
std::string AppError::debug(bool pretty) const {
  using debug_form::record;
  using debug_form::tuple;
  const std::string_view name = kind();
  return std::visit(
      Overloaded{
          [&](const NoActiveProject&) { return std::string(name); },
          [&](const NotADirectory& e) { return tuple(name, {json::debug_string(e.path)}, pretty); },
          [&](const MissingDatabase& e) {
            return tuple(name, {json::debug_string(e.path)}, pretty);
          },
          [&](const ProjectTooNew& e) {
            return record(name,
                          {{"found", std::to_string(e.found)},
                           {"supported", std::to_string(e.supported)}},
                          pretty);
          },
          [&](const Recent& e) { return tuple(name, {json::debug_string(e.message)}, pretty); },
          [&](const Io& e) { return tuple(name, {e.error.debug(pretty)}, pretty); },
          [&](const Core& e) { return tuple(name, {e.error.debug(pretty)}, pretty); },
          [&](const Format& e) { return tuple(name, {e.error.debug(pretty)}, pretty); },
          [&](const SensorMismatch& e) {
            return record(name,
                          {{"file_template", json::debug_string(e.file_template)},
                           {"layer_template", json::debug_string(e.layer_template)}},
                          pretty);
          },
          [&](const Cancelled&) { return std::string(name); },
          [&](const Internal& e) { return tuple(name, {json::debug_string(e.message)}, pretty); },
      },
      v_);
}

// Cancelled, for example, gives {"kind":"Cancelled","message":"cancelled"}.
std::string AppError::serialize() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("kind").string(kind()).key("message").string(display()).end_object();
  return out;
}

// The pointer leads into v_, so it is valid only while this error lives and is not assigned to. Io
// and Core give null although they hold an error too.
const ErrorHolder* AppError::source() const {
  if (const Format* format = get<Format>()) return &format->error;
  return nullptr;
}

AppError app_error_from_storage(CoreError error) {
  // The pointer leads into error, so the move into Core has to come last.
  if (const auto* unsupported = error.get<CoreError::SchemaVersionUnsupported>()) {
    return {AppError::ProjectTooNew{unsupported->found, unsupported->supported}};
  }
  if (error.is<CoreError::Cancelled>()) return {AppError::Cancelled{}};
  return {AppError::Core{std::move(error)}};
}

AppError app_error_from_io(OsError error) { return {AppError::Io{error}}; }

// output_path appears only in the Internal text; a system error passes through without it.
AppError app_error_from_replace(const ReplaceError& error, std::string_view output_path) {
  if (const auto* os = std::get_if<OsError>(&error)) return app_error_from_io(*os);
  return AppError::internal("refusing to write over " + std::string(output_path) + ": it is not a regular file");
}

ToolErrorText app_error_tool_text(const AppError& error) {
  // Only this alternative gets its own kind and wording; the rest, Cancelled included, become
  // Application with their display() text.
  if (error.is<AppError::NoActiveProject>()) {
    return {ToolErrorText::Kind::NoProject, "no project is currently open in the app"};
  }
  return {ToolErrorText::Kind::Application, error.display()};
}

}  // namespace korv
