/*
 * Looks inside a store error for cancellation first, then moves the whole error into the result.
 */
#include "ingest/ingest_app_error.hpp"

namespace korv {

AppError app_error_from_ingest(IngestError error) {
  if (const auto* core = error.get<IngestError::Core>()) {
    if (core->error.is<CoreError::Cancelled>()) return AppError(AppError::Cancelled{});
  }
  return AppError::format(std::move(error));
}

}  // namespace korv
