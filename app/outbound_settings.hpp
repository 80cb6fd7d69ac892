#pragma once

// Where the program's outside requests go. The product's values are build
// settings (CMake cache variables); every default names 127.0.0.1, so only a
// build that sets them on purpose sends anything off the machine. Code reads
// them only through this record: tests and korvel-harness fill their own.

#include <filesystem>
#include <optional>
#include <string>

namespace korv {

struct OutboundSettings {
  std::string download_base_url;
  std::string analytics_endpoint;
  std::string analytics_api_key;  // travels in request bodies only, never in a log line
  std::string issue_tracker_base_url;
  std::string issue_collector_id;
  // When set, the only root the client trusts (tests); the product never sets it.
  std::optional<std::filesystem::path> test_ca_file;
};

// The values this build was configured with.
OutboundSettings product_outbound_settings();

}  // namespace korv
