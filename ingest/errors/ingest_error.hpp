#pragma once

// The error of the ingest subsystem. It sits in its own small target so that
// the store, which runs the wind writer's push, can carry it too.

#include <string>
#include <utility>
#include <variant>

#include "core/core_error.hpp"

namespace korv {

class IngestError {
 public:
  // A failing project-store operation.
  struct Core { CoreError error; };

  using Variant = std::variant<Core>;

  IngestError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  static IngestError core(CoreError error) { return {Core{std::move(error)}}; }

  const Variant& variant() const { return v_; }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }

  // "core: layer not found: LayerId(7)"
  std::string display() const;
  // Core(LayerNotFound(LayerId(7)))
  std::string debug(bool pretty = false) const;
  // The held error below a Core storage failure, for ErrorHolder::find.
  const ErrorHolder* source() const;

 private:
  Variant v_;
};

}  // namespace korv
