/*
 * Keeps a project's configuration as JSON text under one key of its meta table. Writing happens
 * only while the key is absent; loading parses the text again on each call and falls back to the
 * defaults.
 */
#include "storage/project_config.hpp"

#include "storage/project_store.hpp"

namespace korv {
namespace {

constexpr std::string_view kConfigSnapshotKey = "config_snapshot";

}  // namespace

std::expected<void, CoreError> ensure_config_snapshot(const ProjectStore& store,
                                                      const AppConfig& config) {
  auto existing = store.get_meta(kConfigSnapshotKey);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Presence alone counts: the stored text is not parsed here, so an unreadable one surfaces in
  // load_project_config instead.
  if (existing->has_value()) return {};
  auto text = config.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return store.set_meta(kConfigSnapshotKey, *text);
}

std::expected<AppConfig, AppError> load_project_config(const ProjectStore& store) {
  // The lock is held only for the query; the parse runs after it is released.
  auto snapshot = store.get_meta(kConfigSnapshotKey);
  if (!snapshot) return std::unexpected(app_error_from_storage(std::move(snapshot.error())));
  // The defaults stand in only for an absent snapshot; one that fails to parse is an error.
  auto config = snapshot->has_value() ? AppConfig::from_json(**snapshot) : AppConfig::defaults();
  if (!config) return std::unexpected(app_error_from_storage(std::move(config.error())));
  return std::move(*config);
}

}  // namespace korv
