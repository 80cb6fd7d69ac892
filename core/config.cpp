#include "core/config.hpp"

#include <cstddef>

#include "core/decode.hpp"
#include "core/yaml.hpp"

namespace korv::embedded {
extern const unsigned char config_defaults_yaml[];
extern const std::size_t config_defaults_yaml_size;
}  // namespace korv::embedded

namespace korv {

std::string_view config_defaults_text() {
  return {reinterpret_cast<const char*>(embedded::config_defaults_yaml),
          embedded::config_defaults_yaml_size};
}

// Parsed anew each time: the text is small and a cache would be state to guard.
std::expected<AppConfig, CoreError> AppConfig::defaults() {
  auto config = yaml::decode<AppConfig>(config_defaults_text());
  if (!config) return std::unexpected(CoreError::storage(std::move(config.error())));
  return *config;
}

std::expected<AppConfig, CoreError> AppConfig::from_json(std::string_view text) {
  auto config = decode::from_json<AppConfig>(text);
  if (!config) return std::unexpected(CoreError::storage(std::move(config.error())));
  return *config;
}

std::expected<std::string, CoreError> AppConfig::to_json() const { return decode::to_json(*this); }

}  // namespace korv
