#pragma once

// The error of the configuration code and the project store.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/error_holder.hpp"
#include "core/layer.hpp"
#include "core/os_error.hpp"

namespace korv {

class CoreError {
 public:
  struct ProjectNotInitialized { std::string path; };
  struct LayerNotFound { LayerId id; };
  struct LayerNameConflict { LayerKind kind; std::string name; };
  struct SchemaVersionUnsupported { std::int32_t found; std::int32_t supported; };
  struct InvalidInput { std::string message; };
  struct Storage { ErrorHolder inner; };
  struct Io { OsError error; };
  struct Cancelled {};

  using Variant = std::variant<ProjectNotInitialized, LayerNotFound, LayerNameConflict,
                               SchemaVersionUnsupported, InvalidInput, Storage, Io, Cancelled>;

  CoreError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  static CoreError invalid_input(std::string message) { return {InvalidInput{std::move(message)}}; }
  static CoreError cancelled() { return {Cancelled{}}; }
  // Any lower-level error with display()/debug(): SQLite, JSON, YAML, ingest.
  template <class E>
  static CoreError storage(E inner) { return {Storage{ErrorHolder(std::move(inner))}}; }
  static CoreError io(OsError error) { return {Io{error}}; }

  const Variant& variant() const { return v_; }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }

  // The fixed display text ("layer not found: LayerId(7)").
  std::string display() const;
  // LayerNotFound(LayerId(7)); pretty puts each payload on its own line.
  std::string debug(bool pretty = false) const;
  // The inner held error of Storage, for ErrorHolder::find through wrapping.
  const ErrorHolder* source() const;

 private:
  Variant v_;
};

}  // namespace korv
