/*
 * Builds usage events as JSON batches and posts them over HTTP. Analytics loads or creates its
 * device id when constructed. analytics_event checks consent and hands over to send_event, which
 * does not check it again, builds the batch at once and posts it from a blocking task;
 * analytics_event_blocking checks consent and posts on the calling thread. Failed posts reach no
 * caller: they are counted in the target's shared counter, and the first few are logged.
 */
#include "app/analytics.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "app/commands/project/settings_files.hpp"
#include "app/http.hpp"
#include "app/jobs.hpp"
#include "app/state.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

constexpr std::uint64_t kLoggedFailures = 10;

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks for
// the rest until all 16 are there. Any other error fills the remainder from random_device, which
// also ends the loop.
std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      // A kernel without getrandom: the library's own system source.
      std::random_device device;
      for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<unsigned char>(device());
    }
  }
  return bytes;
}

std::string new_device_id() {
  std::string id;
  // Zero-padded to two digits, so 7 becomes "07" and the id is always 32 characters long.
  for (unsigned char byte : random_bytes()) id += fmt::format("{:02x}", byte);
  return id;
}

// The stored id, trimmed, or a new one written in its place. A file that
// cannot be read, is not UTF-8 or holds only white space counts as none.
std::string load_device_id(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path file = app_data_dir / kDeviceIdFile;
  if (auto text = read_utf8_file_if_present(file); text && *text) {
    const std::string_view id = trim_white_space(**text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_device_id();
  (void)create_folder_with_parents(app_data_dir);  // the write below reports a failure
  // A failed write is only logged: the new id still serves this client, but a later start that
  // finds no stored id makes a different one.
  if (auto written = write_file_atomically(file, id); !written) {
    log::warn(log::target::analytics, "device id not persisted: {}", written.error().display());
  }
  return id;
}

void count_failure(std::atomic<std::uint64_t>& failures, const std::string& text) {
  // fetch_add gives each thread its own earlier count, so the closing notice appears once: the
  // tenth failure sees 9 and logs itself and the notice, the eleventh sees 10 and returns.
  const std::uint64_t before = failures.fetch_add(1);
  if (before >= kLoggedFailures) return;
  log::warn(log::target::analytics, "send failed: {}", text);
  if (before + 1 == kLoggedFailures) log::warn(log::target::analytics, "further send failures suppressed");
}

}  // namespace

void analytics_event(AnalyticsClient& client, std::string_view name, std::string properties_json) {
  // Comes before the log line, so without consent the event is not written to the log either.
  if (!client.has_consent()) return;
  log::info(log::target::analytics, "{} {}", name, properties_json);
  client.send_event(name, std::move(properties_json));
}

void analytics_terms_accepted(AnalyticsClient& client) {
  // The start event goes out only when give_consent returns true; analytics_event then checks
  // consent once more.
  if (client.give_consent()) analytics_event(client, "application start", "null");
}

void analytics_terms_withdrawn(AnalyticsClient& client) { client.withdraw_consent(); }

// The caller gets shared ownership, so a client replaced through set_analytics_client meanwhile
// stays alive until the caller lets go of it.
std::shared_ptr<AnalyticsClient> analytics_client(const AppState& state) { return state.analytics.load(); }

void set_analytics_client(AppState& state, std::shared_ptr<AnalyticsClient> client) {
  state.analytics.store(std::move(client));
}

std::atomic<std::uint64_t>& analytics_send_failures() {
  static std::atomic<std::uint64_t> failures{0};
  return failures;
}

Analytics::Analytics(const std::filesystem::path& app_data_dir, std::string version, Options options)
    : device_id_(load_device_id(app_data_dir)),
      version_(std::move(version)),
      channel_(std::move(options.channel)),
      api_key_(std::move(options.outbound.analytics_api_key)),
      clock_(std::move(options.clock)),
      target_(std::make_shared<const AnalyticsTarget>(AnalyticsTarget{
          .endpoint = std::move(options.outbound.analytics_endpoint),
          .test_ca_file = std::move(options.outbound.test_ca_file),
          .failures = options.failures,
      })),
      runtime_(std::move(options.runtime)) {}

void Analytics::send_event(std::string_view name, std::string properties_json) {
  auto properties = json::parse(properties_json);
  // Properties that do not parse become null, and the event still goes out with the standard ones.
  // Building the batch here stamps it with the time of the call, not of the send, and leaves the
  // task independent of this client's lifetime.
  json::Value batch = analytics_batch_json(*this, name, properties ? *properties : json::Value());
  // The task owns what it sends; its handle is dropped, so nobody waits.
  (void)runtime_->blocking.spawn([target = target_, batch = std::move(batch)] { analytics_post_batch(*target, batch); });
}

json::Value analytics_batch_json(const Analytics& client, std::string_view name, const json::Value& properties) {
  json::Value event_properties = json::Value::object();
  event_properties["os"] = "linux";
  event_properties["version"] = client.version();
  event_properties["channel"] = client.channel();
  if (properties.is_object()) {
    // Written after os, version and channel, so a caller's property with one of those names
    // replaces the standard value.
    for (const auto& [key, value] : properties.items()) event_properties[key] = value;
  }
  const auto since_1970 = std::chrono::duration_cast<std::chrono::milliseconds>(client.now().time_since_epoch());
  // A clock before 1970 gives 0; a plain cast of the negative count would wrap to a huge number.
  const std::uint64_t time = since_1970.count() > 0 ? static_cast<std::uint64_t>(since_1970.count()) : 0;

  json::Value event = json::Value::object();
  event["device_id"] = client.device_id();
  event["event_properties"] = std::move(event_properties);
  event["event_type"] = std::string(name);
  event["time"] = time;
  json::Value batch = json::Value::object();
  batch["api_key"] = client.api_key();
  batch["events"] = json::Value::array();
  batch["events"].push_back(std::move(event));
  return batch;
}

void analytics_post_batch(const AnalyticsTarget& target, const json::Value& batch) {
  std::optional<HttpFailure> failure;
  auto client = http_client_builder(OutboundSettings{.test_ca_file = target.test_ca_file})
                    .total_limit(kAnalyticsSendLimit)
                    .build();
  if (!client) {
    failure = std::move(client.error());
  } else if (auto sent = std::move(*client).send(HttpRequest{.method = "POST",
                                                             .url = target.endpoint,
                                                             .headers = {{"Content-Type", "application/json"}},
                                                             .body = json::to_text(batch)});
             !sent) {
    failure = std::move(sent.error());
  }
  // A client that cannot be built and a send that fails both end here, so one call counts at most
  // one failure.
  if (failure) count_failure(*target.failures, failure->display());
}

void analytics_event_blocking(const Analytics& client, std::string_view name) {
  if (!client.has_consent()) return;
  log::info(log::target::analytics, "{}", name);
  analytics_post_batch(*client.target(), analytics_batch_json(client, name, json::Value()));
}

}  // namespace korv
