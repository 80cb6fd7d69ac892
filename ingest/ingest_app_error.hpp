#pragma once

#include "core/app_error.hpp"
#include "ingest/errors/ingest_error.hpp"

namespace korv {

// The store's cancellation becomes Cancelled; every other ingest error,
// other store errors included, is reported as Format holding it unchanged.
AppError app_error_from_ingest(IngestError error);

}  // namespace korv
