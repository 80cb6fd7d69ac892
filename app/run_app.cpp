#include "app/run_app.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/acl.hpp"
#include "app/activity.hpp"
#include "app/commands/tile_requests.hpp"
#include "app/state.hpp"
#include "core/log.hpp"

namespace korv {

namespace embedded {
extern const unsigned char release_channel[];
extern const std::size_t release_channel_size;
}  // namespace embedded

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// pthread directly: std::thread cannot choose its stack size.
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
// bus over both tables.
std::shared_ptr<CommandBus> make_bus(const std::shared_ptr<WindowShell>& shell, ManagedStates states,
                                     std::shared_ptr<EventListeners> listeners, std::vector<CommandRow> extra_rows) {
  states.manage(std::move(listeners));
  states.manage(shell->desktop());
  CommandTable table(product_command_rows());
  table.add(plugin_command_rows());
  table.add(extra_rows);
  return std::make_shared<CommandBus>(shell, std::move(table), std::move(states),
                                      std::make_shared<Runtime>());
}

}  // namespace

std::string_view release_channel() {
  return {reinterpret_cast<const char*>(embedded::release_channel), embedded::release_channel_size};
}

bool is_beta_channel(std::string_view channel) {
  const std::string_view word = trim(channel);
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

std::expected<void, std::string> setup_app(AppHandle& app) { return setup_app(app, release_channel()); }

std::expected<void, std::string> setup_app(AppHandle& app, std::string_view channel) {
  if (AppWindow* window = app.main_window()) window->hide_menu_bar();
  if (is_beta_channel(channel)) {
    if (AppWindow* window = app.main_window()) {
      const std::string title = window->title().value_or(std::string(product_name));
      window->set_title(window_title_for_channel(title, app.version(), channel));
    }
  }
  auto folder = app.folders().app_data_dir();
  if (!folder || folder->empty() || folder->is_relative()) {
    return std::unexpected(std::string("app-data directory resolves on supported platforms"));
  }
  log::init(*folder);
  app.states().manage(new_app_state(*folder));
  app.states().manage(new_activity_log());
  return {};
}

void on_run_event(const ManagedStates&, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // The "application close" send joins here with the analytics client.
  log::info(log::target::app, "application exit");
}

ShellHooks make_app_hooks(const std::shared_ptr<WindowShell>& shell, const AppContext& context,
                          const std::shared_ptr<AppWiring>& wiring, std::vector<CommandRow> extra_rows) {
  if (!wiring->listeners) wiring->listeners = std::make_shared<EventListeners>();
  std::weak_ptr<WindowShell> weak_shell = shell;
  ShellHooks hooks;
  hooks.setup = [weak_shell, wiring, extra_rows = std::move(extra_rows)](
                    AppHandle& app) -> std::expected<void, std::string> {
    auto shell = weak_shell.lock();
    auto done = setup_app(app);
    if (!done) {
      std::cerr << done.error() << '\n';
      if (shell) shell->show_fatal(done.error());
      return done;
    }
    if (!shell) return std::unexpected(std::string("the window shell is gone"));
    log::info(log::target::app, "Korvel {} starting", app.version());
    wiring->bus = make_bus(shell, std::move(app.states()), wiring->listeners, extra_rows);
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

int run_app(const ShellFactory& make_shell, AssetServer assets) {
  const AppContext context = context_or_exit(std::move(assets));
  std::shared_ptr<WindowShell> shell = make_shell(context);
  auto wiring = std::make_shared<AppWiring>();
  return shell->run(make_app_hooks(shell, context, wiring));
}

}  // namespace korv
