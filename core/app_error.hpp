#pragma once

// The error of the application layer: what every command returns, what a
// failed job reports and what the front end receives as {kind, message}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/atomic_file.hpp"
#include "core/core_error.hpp"
#include "core/error_holder.hpp"
#include "core/os_error.hpp"

namespace korv {

class AppError {
 public:
  struct NoActiveProject {};
  struct NotADirectory { std::string path; };
  struct MissingDatabase { std::string path; };
  struct ProjectTooNew { std::int32_t found; std::int32_t supported; };
  struct Recent { std::string message; };
  struct Io { OsError error; };
  struct Core { CoreError error; };
  // An ingest error, held whole.
  struct Format { ErrorHolder error; };
  struct SensorMismatch { std::string file_template; std::string layer_template; };
  struct Cancelled {};
  struct Internal { std::string message; };

  using Variant = std::variant<NoActiveProject, NotADirectory, MissingDatabase, ProjectTooNew,
                               Recent, Io, Core, Format, SensorMismatch, Cancelled, Internal>;

  AppError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  // Straight from one of the variant structs: AppError e = AppError::Cancelled{};
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AppError> &&
             !std::is_same_v<std::remove_cvref_t<T>, Variant> &&
             std::is_constructible_v<Variant, T>)
  AppError(T&& alternative) : v_(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  // Paths become text with each invalid UTF-8 sequence shown as U+FFFD.
  static AppError not_a_directory(const std::filesystem::path& path);
  static AppError missing_database(const std::filesystem::path& path);
  static AppError internal(std::string message) { return {Internal{std::move(message)}}; }
  template <class E>
  static AppError format(E ingest_error) { return {Format{ErrorHolder(std::move(ingest_error))}}; }

  const Variant& variant() const { return v_; }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }

  // The variant's name, also its `kind` on the wire: "MissingDatabase".
  std::string_view kind() const;
  std::string display() const;
  // ProjectTooNew { found: 3, supported: 2 }, Core(LayerNotFound(LayerId(7))).
  std::string debug(bool pretty = false) const;
  // The wire form: compact JSON {"kind":…,"message":…}, nothing else.
  std::string serialize() const;
  // The held lower error of Format, for ErrorHolder::find through wrapping.
  const ErrorHolder* source() const;

 private:
  Variant v_;
};

// The one conversion from the store's error: SchemaVersionUnsupported becomes
// ProjectTooNew, Cancelled becomes Cancelled, everything else Core.
AppError app_error_from_storage(CoreError error);

// A store result with its error converted by app_error_from_storage.
template <class T>
std::expected<T, AppError> app_result_from_storage(std::expected<T, CoreError> result) {
  if (!result) return std::unexpected(app_error_from_storage(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
AppError app_error_from_io(OsError error);
// Io for the system's error; Internal "refusing to write over {output_path}:
// it is not a regular file" for a device, FIFO or socket under the name.
AppError app_error_from_replace(const ReplaceError& error, std::string_view output_path);

// The error of a failed assistant tool call.
struct ToolErrorText {
  enum class Kind { NoProject, Application };
  Kind kind;
  std::string text;

  friend bool operator==(const ToolErrorText&, const ToolErrorText&) = default;
};

ToolErrorText app_error_tool_text(const AppError& error);

}  // namespace korv
