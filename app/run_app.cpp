#include "app/run_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/analytics.hpp"
#include "app/commands/layers/tile_requests.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/mcp/manager.hpp"
#include "app/mcp/tools/call_tool.hpp"
#include "app/state.hpp"
#include "core/allocator.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace korv {

namespace embedded {
extern const unsigned char release_channel[];
extern const std::size_t release_channel_size;
}  // namespace embedded

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long a clean exit waits for the project lock once every job was asked
// to stop; an assistant's run or a long write may hold it longer.
constexpr std::chrono::milliseconds kExitProjectLockWait{5000};

// pthread directly: a standard thread cannot choose its stack size.
template <class F>
bool run_on_big_stack(F& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0;
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<F*>(argument))();
    return nullptr;
  };
  const bool started = sized && pthread_create(&thread, &attributes, trampoline, &work) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

AppContext context_or_exit(AssetServer assets) {
  std::optional<std::expected<AppContext, std::string>> built;
  auto work = [&] { built = build_app_context(std::move(assets)); };
  if (!run_on_big_stack(work)) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    std::exit(EXIT_FAILURE);
  }
  if (!*built) {
    std::cerr << "the generated application context failed during its creation: " << built->error()
              << '\n';
    std::exit(101);
  }
  return std::move(**built);
}

// Everything after set-up: the states it registered, the shell's own, the
// bus over both tables, on the runtime set-up made.
std::shared_ptr<CommandBus> make_bus(const std::shared_ptr<WindowShell>& shell, ManagedStates states,
                                     std::shared_ptr<EventListeners> listeners, const std::vector<CommandRow>& extra_rows) {
  states.manage(std::move(listeners));
  states.manage(shell->desktop());
  CommandTable table(product_command_rows());
  table.add(plugin_command_rows());
  table.add(extra_rows);
  auto runtime = states.find<Runtime>();
  if (!runtime) runtime = std::make_shared<Runtime>();
  return std::make_shared<CommandBus>(shell, std::move(table), std::move(states), std::move(runtime));
}

// The last step of set-up. Without settings the program runs on without the
// server, and the MCP commands find no manager.
void start_mcp(ManagedStates& states, const std::filesystem::path& folder, std::shared_ptr<AppState> state,
               std::shared_ptr<Runtime> runtime, std::weak_ptr<Shell> events) {
  ToolRunner tools = app_tool_runner(state, std::move(events));
  auto manager = McpManager::create(folder, std::move(state), runtime, std::move(tools));
  if (!manager) {
    std::cerr << "mcp: failed to init manager: " << manager.error().display() << std::endl;
    return;
  }
  spawn_mcp_startup_task(*manager, *runtime);
  states.manage(std::move(*manager));
}

}  // namespace

std::string_view release_channel() {
  return {reinterpret_cast<const char*>(embedded::release_channel), embedded::release_channel_size};
}

bool is_beta_channel(std::string_view channel) {
  const std::string_view word = trim_white_space(channel);
  constexpr std::string_view beta = "beta";
  return std::ranges::equal(word, beta, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::string window_title_for_channel(std::string_view title, std::string_view version) {
  return window_title_for_channel(title, version, release_channel());
}

std::string window_title_for_channel(std::string_view title, std::string_view version,
                                     std::string_view channel) {
  std::string out(title);
  if (is_beta_channel(channel)) {
    out += " (";
    out += version;
    out += " Beta)";
  }
  return out;
}

std::expected<AppContext, std::string> build_app_context(AssetServer assets) {
  AppContext context;
  context.version = std::string(app_version);
  context.identifier = std::string(app_identifier);
#ifdef KORV_DEV_BUILD
  context.developer_build = true;
  context.page_url = std::string(dev_server_url);
#else
  context.page_url = std::string(asset_origin) + "index.html";
#endif
  context.assets = std::move(assets);
  return context;
}

AssetServer asset_server(const EmbeddedAssets& assets) {
  return [&assets](std::string_view request_path) {
    AssetAnswer answer = resolve_asset(assets, request_path);
    return SchemeAnswer{.status = answer.status, .content_type = std::move(answer.content_type),
                        .body = std::move(answer.body)};
  };
}

std::expected<void, std::string> setup_app(AppHandle& app, const SetupOptions& options) {
  const std::string_view channel = options.channel;
  if (AppWindow* window = app.main_window()) window->hide_menu_bar();
  if (is_beta_channel(channel)) {
    if (AppWindow* window = app.main_window()) {
      const std::string title = window->title().value_or(std::string(product_name));
      window->set_title(window_title_for_channel(title, app.version(), channel));
    }
  }
  auto folder = app.folders()->app_data_dir();
  if (!folder || folder->empty() || folder->is_relative()) {
    return std::unexpected(std::string("app-data directory resolves on supported platforms"));
  }
  log::init(*folder);
  // A save killed part way leaves its temporary (mcp.json's holds the token).
  remove_stale_temporaries(*folder);
  remove_stale_temporaries(*folder / "templates");
  auto runtime = std::make_shared<Runtime>();
  app.states().manage(runtime);
  auto state = new_app_state(*folder);
  app.states().manage(state);
  app.states().manage(new_activity_log());
  app.states().manage(std::make_shared<OutboundSettings>(options.outbound));
  app.states().manage(app.folders());

  auto analytics = std::make_shared<Analytics>(
      *folder, std::string(app.version()),
      Analytics::Options{.outbound = options.outbound,
                         .channel = std::string(trim_white_space(channel)),
                         .runtime = runtime});
  // The command finds it as "analytics", the ingest jobs and the terms
  // commands through AppState.
  app.states().manage(analytics);
  set_analytics_client(*state, analytics);
  // Sending waits for the terms; terms accepted earlier start it at once.
  if (auto terms = tos_status(*folder); terms && terms->accepted) analytics_terms_accepted(*analytics);

  start_mcp(app.states(), *folder, std::move(state), std::move(runtime), options.events);
  return {};
}

namespace {

// The process ends with _exit, which would leave the open project's
// connection unclosed and its committed work only in the write-ahead log.
// Closing it folds the log into project.db, so the project is one file
// again. When the lock stays held, the committed data is still safe in the
// log; the next open recovers it.
void close_project_for_exit(const ManagedStates& states) {
  auto state = states.find<AppState>();
  if (!state) return;
  state->jobs->cancel_all();
  auto closed = close_active_project_within(*state, kExitProjectLockWait);
  if (!closed) {
    log::warn(log::target::app, "project not closed at exit: {}", closed.error().display());
  } else if (!*closed) {
    log::warn(log::target::app, "project not closed at exit: its lock was still held after {} ms",
              kExitProjectLockWait.count());
  }
}

}  // namespace

void on_run_event(const ManagedStates& states, RunEvent event) {
  if (event != RunEvent::Exit) return;
  log::info(log::target::app, "application exit");
  if (auto analytics = states.find<Analytics>()) analytics_event_blocking(*analytics, "application close");
  close_project_for_exit(states);
}

ShellHooks make_app_hooks(const std::shared_ptr<WindowShell>& shell, const AppContext& context,
                          const std::shared_ptr<AppWiring>& wiring, AppOptions options) {
  if (!wiring->listeners) wiring->listeners = std::make_shared<EventListeners>();
  std::weak_ptr<WindowShell> weak_shell = shell;
  ShellHooks hooks;
  hooks.setup = [weak_shell, wiring, options = std::move(options)](
                    AppHandle& app) -> std::expected<void, std::string> {
    auto shell = weak_shell.lock();
    SetupOptions setup = options.setup;
    setup.events = weak_shell;
    auto done = setup_app(app, setup);
    if (!done) {
      std::cerr << done.error() << '\n';
      if (shell) shell->show_fatal(done.error());
      return done;
    }
    if (!shell) return std::unexpected(std::string("the window shell is gone"));
    log::info(log::target::app, "Korvel {} starting", app.version());
    wiring->bus = make_bus(shell, std::move(app.states()), wiring->listeners, options.extra_rows);
    shell->set_korv_responder(handle_tile_protocol(wiring->bus, process_tile_request_records()));
    return {};
  };
  // Page requests arrive only after set-up, so the bus exists by then.
  hooks.command = [wiring](Request request) { route_request(*wiring->bus, std::move(request)); };
  hooks.run_event = [wiring](RunEvent event) {
    if (wiring->bus) on_run_event(wiring->bus->states(), event);
  };
  hooks.assets = context.assets;
  hooks.listeners = wiring->listeners;
  return hooks;
}

void run_app(const ShellFactory& make_shell, AssetServer assets, AppOptions options) {
  fix_allocator_thresholds();
  const AppContext context = context_or_exit(std::move(assets));
  std::shared_ptr<WindowShell> shell = make_shell(context);
  auto wiring = std::make_shared<AppWiring>();
  const int status = shell->run(make_app_hooks(shell, context, wiring, std::move(options)));
  // The exit event has run. Ending here, as the process plugin does, keeps
  // the bus from waiting on commands still in flight and any send from
  // outliving what it uses while destructors run.
  std::cout.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace korv
