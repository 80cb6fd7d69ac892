#pragma once

// Usage analytics: one event per POST to the analytics endpoint, in the
// background. A failed send is never retried; the only trace is a warning
// in the log, and after ten failures in a process not even that. Until a
// client is registered (set-up does it) nothing is sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/outbound_settings.hpp"
#include "core/json_value.hpp"

namespace korv {

struct AppState;
struct Runtime;

class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;
  // Sends in the background; the caller never waits. `properties_json` is
  // compact JSON; only an object adds properties.
  virtual void send_event(std::string_view name, std::string properties_json) = 0;

  // Nothing is sent until the user has accepted the current terms; events
  // before that are dropped, not held. True when this call gave it.
  bool give_consent() { return !consent_.exchange(true); }
  void withdraw_consent() { consent_.store(false); }
  bool has_consent() const { return consent_.load(); }

 private:
  std::atomic<bool> consent_{false};
};

// Without consent does nothing; otherwise logs "{name} {properties}" and
// hands the event to the client.
void analytics_event(AnalyticsClient& client, std::string_view name, std::string properties_json);

// The current terms are accepted (or were, at start): sending starts, with
// "application start" when it had not yet.
void analytics_terms_accepted(AnalyticsClient& client);
// The acceptance was withdrawn: nothing is sent until the next one.
void analytics_terms_withdrawn(AnalyticsClient& client);

// The registered client, or null.
std::shared_ptr<AnalyticsClient> analytics_client(const AppState& state);
void set_analytics_client(AppState& state, std::shared_ptr<AnalyticsClient> client);

// The process's count of failed sends; only the first ten are logged.
std::atomic<std::uint64_t>& analytics_send_failures();

inline constexpr std::chrono::milliseconds kAnalyticsSendLimit{3000};
inline constexpr std::string_view kDeviceIdFile = "analytics_device_id";

// Where one batch goes and where its failure is counted.
struct AnalyticsTarget {
  std::string endpoint;
  std::optional<std::filesystem::path> test_ca_file;
  std::atomic<std::uint64_t>* failures = nullptr;
};

// The real client, one per process, read-only once made.
class Analytics final : public AnalyticsClient {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    OutboundSettings outbound;
    std::string channel;  // trimmed
    std::shared_ptr<Runtime> runtime;  // its blocking pool runs the sends
    std::atomic<std::uint64_t>* failures = &analytics_send_failures();
    Clock clock = [] { return std::chrono::system_clock::now(); };
  };

  // Reads the device id from the application-data folder, or makes and
  // stores a new one; never fails.
  Analytics(const std::filesystem::path& app_data_dir, std::string version, Options options);

  // Builds the batch now and posts it on the blocking pool; nothing waits.
  void send_event(std::string_view name, std::string properties_json) override;

  const std::string& device_id() const { return device_id_; }
  const std::string& version() const { return version_; }
  const std::string& channel() const { return channel_; }
  const std::string& api_key() const { return api_key_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }
  const std::shared_ptr<const AnalyticsTarget>& target() const { return target_; }

 private:
  std::string device_id_;
  std::string version_;
  std::string channel_;
  std::string api_key_;
  Clock clock_;
  std::shared_ptr<const AnalyticsTarget> target_;
  std::shared_ptr<Runtime> runtime_;
};

// {"api_key":…,"events":[{"device_id","event_properties","event_type","time"}]},
// keys in byte order. The properties are os, version and channel, then
// the members of `properties` when it is an object, which win.
json::Value analytics_batch_json(const Analytics& client, std::string_view name, const json::Value& properties);

// One POST with a 3 s limit, ended once the reply's headers are in. A
// failure is counted and, among the first ten, logged.
void analytics_post_batch(const AnalyticsTarget& target, const json::Value& batch);

// With consent, logs the name, then sends with no properties on the calling
// thread and returns when the send has ended (the exit path).
void analytics_event_blocking(const Analytics& client, std::string_view name);

}  // namespace korv
