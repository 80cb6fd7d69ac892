#pragma once

// Start-up and shutdown: the application context, the set-up hook, the
// run-event handler and run_app, which drives a WindowShell that the caller
// makes (platform/ in the program, fakes in tests).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/bus.hpp"
#include "app/outbound_settings.hpp"
#include "app/window_shell.hpp"

namespace korv {

inline constexpr std::string_view product_name = "Korvel";

// The release channel text this build embeds, unchanged.
std::string_view release_channel();
// "beta" after trimming white space, ignoring case.
bool is_beta_channel(std::string_view channel);

// In a beta build the title followed by " (", the version and " Beta)";
// otherwise the title unchanged.
std::string window_title_for_channel(std::string_view title, std::string_view version);
std::string window_title_for_channel(std::string_view title, std::string_view version,
                                     std::string_view channel);

// The one window, as the shell creates it.
struct WindowConfig {
  std::string label = "main";
  std::string title{product_name};
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 600;
};

// The asset scheme's origin; the page and every navigation stay on it.
inline constexpr std::string_view asset_origin = "korv-app://localhost/";
// Only a development build loads the page from here instead.
inline constexpr std::string_view dev_server_url = "http://localhost:1420/";

struct AppContext {
  std::string product{product_name};
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string page_url;  // the first address of the window
  bool developer_build = false;
  AssetServer assets;
};

std::expected<AppContext, std::string> build_app_context(AssetServer assets);

// Serves the asset scheme from a table (the embedded one in the program).
// The table must outlive the server.
AssetServer asset_server(const EmbeddedAssets& assets);

// What set-up is given besides the application: the product's values by
// default; tests and korvel-harness choose their own.
struct SetupOptions {
  std::string_view channel = release_channel();
  OutboundSettings outbound = product_outbound_settings();
  // Where the MCP tools send what the page must hear of; none sends nothing.
  std::weak_ptr<Shell> events = {};
};

// Runs once on the main thread after the window exists: the log, the
// runtime, AppState, the activity log, the outbound settings and the shell's
// folders, then the analytics client, which sends "application start" at
// once only when the current terms were accepted before (otherwise
// tos_accept does), and last the MCP manager with its start-up task. The
// error is the fatal message.
std::expected<void, std::string> setup_app(AppHandle& app, const SetupOptions& options = {});

// Acts on the exit event only: "application close", waited for when the
// terms are accepted, then every job is asked to stop and the open project
// is closed, so that project.db alone holds its work.
void on_run_event(const ManagedStates& states, RunEvent event);

// What set-up leaves behind for the rest of the run.
struct AppWiring {
  std::shared_ptr<CommandBus> bus;  // made by set-up
  std::shared_ptr<EventListeners> listeners;
};

struct AppOptions {
  SetupOptions setup;
  // Join the command table (tests add their own).
  std::vector<CommandRow> extra_rows;
};

// The hooks run_app gives the shell.
ShellHooks make_app_hooks(const std::shared_ptr<WindowShell>& shell, const AppContext& context,
                          const std::shared_ptr<AppWiring>& wiring, AppOptions options = {});

using ShellFactory = std::function<std::shared_ptr<WindowShell>(const AppContext&)>;

// Builds the context on an 8 MiB-stack thread, makes the shell and runs it,
// then ends the process with the shell's exit status.
[[noreturn]] void run_app(const ShellFactory& make_shell, AssetServer assets, AppOptions options = {});

}  // namespace korv
