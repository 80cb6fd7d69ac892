#pragma once

// The error of the ingest subsystem. It sits in its own small target so that
// the store, which runs the wind writer's push, can carry it too.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/core_error.hpp"
#include "core/os_error.hpp"

namespace korv {

class IngestError {
 public:
  struct InvalidTemplate {
    std::string name;
    std::string message;
  };
  // Template name and the fixed path of the absent key.
  struct MissingField {
    std::string name;
    std::string field;
  };
  // Template name and the found file type, shown quoted.
  struct UnsupportedFileType {
    std::string name;
    std::string found;
  };
  struct InvalidRegex {
    std::string name;
    std::string message;
  };
  struct IngestRow {
    std::string file;
    std::uint64_t line = 0;
    std::string message;
  };
  struct IngestSetup {
    std::string message;
  };
  struct Kml {
    std::string message;
  };
  // An operating-system error (code != 0) or a synthetic one that has only
  // a kind ("InvalidData") and a text.
  struct Io {
    std::string kind;
    int code = 0;
    std::string text;
  };
  // A failing project-store operation.
  struct Core {
    CoreError error;
  };

  using Variant = std::variant<InvalidTemplate, MissingField, UnsupportedFileType, InvalidRegex,
                               IngestRow, IngestSetup, Kml, Io, Core>;

  IngestError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  static IngestError core(CoreError error) { return {Core{std::move(error)}}; }
  static IngestError invalid_template(std::string name, std::string message) {
    return {InvalidTemplate{std::move(name), std::move(message)}};
  }
  static IngestError os(OsError error) { return {Io{{}, error.code, {}}}; }
  static IngestError invalid_utf8() {
    return {Io{"InvalidData", 0, "stream did not contain valid UTF-8"}};
  }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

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
