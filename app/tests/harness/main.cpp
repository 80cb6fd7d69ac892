// korvel-harness: the real back end behind a small local HTTP server, so that
// curl and a browser can drive it. POST /invoke answers {cmd,args} with the
// reply envelope; GET /events streams every event as server-sent events.
// The outbound flags point the program's outside requests at test servers.

#include <charconv>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/acl.hpp"
#include "app/bus.hpp"
#include "app/outbound_settings.hpp"
#include "app/run_app.hpp"
#include "app/state.hpp"
#include "app/tests/harness/harness_server.hpp"
#include "app/tests/test_commands.hpp"
#include "core/allocator.hpp"
#include "platform/glib_folders.hpp"

namespace {

struct Options {
  unsigned short port = 0;
  bool test_commands = false;
  // The product's, unless a test flag points one at a stand-in.
  korv::OutboundSettings outbound = korv::product_outbound_settings();
};

// The flags that take a value and the setting each one fills.
std::string* outbound_flag(std::string_view arg, korv::OutboundSettings& outbound) {
  if (arg == "--analytics-endpoint") return &outbound.analytics_endpoint;
  if (arg == "--download-base-url") return &outbound.download_base_url;
  if (arg == "--issue-tracker-base-url") return &outbound.issue_tracker_base_url;
  return nullptr;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int index = 1; index < argc; ++index) {
    std::string_view arg = argv[index];
    if (std::string* setting = outbound_flag(arg, options.outbound); setting && index + 1 < argc) {
      *setting = argv[++index];
    } else if (arg == "--test-ca" && index + 1 < argc) {
      options.outbound.test_ca_file = std::filesystem::path(argv[++index]);
    } else if (arg == "--test-commands") {
      options.test_commands = true;
    } else if (arg == "--port" && index + 1 < argc) {
      std::string_view text = argv[++index];
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.port);
      if (error != std::errc() || end != text.data() + text.size()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The application as set-up sees it when there is no window.
class HeadlessApp final : public korv::AppHandle {
 public:
  korv::AppWindow* main_window() override { return nullptr; }
  korv::ManagedStates& states() override { return states_; }
  std::shared_ptr<korv::Folders> folders() const override { return folders_; }
  std::string_view version() const override { return korv::app_version; }

 private:
  korv::ManagedStates states_;
  std::shared_ptr<korv::platform::GlibFolders> folders_ = std::make_shared<korv::platform::GlibFolders>();
};

}  // namespace

int main(int argc, char** argv) {
  korv::fix_allocator_thresholds();
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: korvel-harness [--port N] [--test-commands] [--analytics-endpoint URL]"
                 " [--download-base-url URL] [--issue-tracker-base-url URL] [--test-ca FILE]\n";
    return 2;
  }
  auto listening = korv::harness::listen_on(options.port);
  if (!listening) {
    std::cerr << "korvel-harness: cannot listen: " << listening.error() << "\n";
    return 1;
  }
  // The window's own set-up, without a window: folder, log, runtime, states
  // the analytics client with its start event
  // and the MCP server.
  HeadlessApp app;
  auto shell = std::make_shared<korv::harness::BroadcastShell>();
  if (auto done = korv::setup_app(app, {.outbound = options.outbound, .events = shell}); !done) {
    std::cerr << "korvel-harness: " << done.error() << "\n";
    return 1;
  }

  korv::CommandTable table(korv::product_command_rows());
  korv::ManagedStates states = std::move(app.states());
  // The page's plugin commands answer as in the window; no desktop here, so
  // dialogs, opener and process answer "not available".
  table.add(korv::plugin_command_rows());
  states.manage(std::make_shared<korv::EventListeners>());
  if (options.test_commands) table.add(korv::testing::test_command_rows());
  std::shared_ptr<korv::Runtime> runtime = states.find<korv::Runtime>();
  korv::CommandBus bus(shell, std::move(table), std::move(states), std::move(runtime));
  return korv::harness::serve(bus, *shell, *listening);
}
