#include "app/analytics.hpp"

#include <utility>

#include "app/state.hpp"
#include "core/log.hpp"

namespace korv {

void analytics_event(AnalyticsClient& client, std::string_view name, std::string properties_json) {
  log::info(log::target::analytics, "event {} {}", name, properties_json);
  client.send_event(name, std::move(properties_json));
}

std::shared_ptr<AnalyticsClient> analytics_client(const AppState& state) {
  return state.analytics.load();
}

void set_analytics_client(AppState& state, std::shared_ptr<AnalyticsClient> client) {
  state.analytics.store(std::move(client));
}

}  // namespace korv
