#include "ingest/errors/ingest_error.hpp"

namespace korv {

std::string IngestError::display() const {
  const Core& core = std::get<Core>(v_);
  return "core: " + core.error.display();
}

std::string IngestError::debug(bool pretty) const {
  const Core& core = std::get<Core>(v_);
  return "Core(" + core.error.debug(pretty) + ")";
}

const ErrorHolder* IngestError::source() const {
  return std::get<Core>(v_).error.source();
}

}  // namespace korv
