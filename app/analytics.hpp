#pragma once

// The analytics interface the back end reports through. The client itself
// (transport, batching) lives behind it; while none is registered in
// AppState nothing is sent.

#include <memory>
#include <string>
#include <string_view>

namespace korv {

struct AppState;

class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;
  // Sends in the background; the caller never waits. `properties_json` is a
  // compact JSON object.
  virtual void send_event(std::string_view name, std::string properties_json) = 0;
};

// Logs the event and hands it to the client.
void analytics_event(AnalyticsClient& client, std::string_view name, std::string properties_json);

// The registered client, or null.
std::shared_ptr<AnalyticsClient> analytics_client(const AppState& state);
void set_analytics_client(AppState& state, std::shared_ptr<AnalyticsClient> client);

}  // namespace korv
