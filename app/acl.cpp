/*
 * Answers the page's requests: route_request lets a "plugin:" name through only when it is in the
 * sorted grant list and passes other names straight to dispatch_request. Handlers that need shared
 * state fetch it from the call first, then read their arguments one at a time and return the first
 * error as the reply. Small helpers turn results into JSON text. EventListeners keeps the
 * subscriptions that the listen and unlisten commands change, under its own mutex, while dialogs,
 * opener and process commands go through DesktopServices.
 */
#include "app/acl.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "app/bus_args.hpp"
#include "app/window_shell.hpp"
#include "core/decode_declare.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"

namespace korv {

namespace {

// Sorted byte-wise, so lookups can bisect (a test holds the order).
constexpr std::array<std::string_view, 104> kGranted = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:log|log",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

constexpr std::string_view kPluginPrefix = "plugin:";

// The text is written as a JSON string, with its quotes and escapes, because a failure carries
// JSON just as a success does.
Reply failure_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return Reply::failure(std::move(out));
}

// Used in two cases: a handler finds no "desktop" state, or a granted name has no handler that
// takes it.
Reply not_available(std::string_view command) {
  return failure_text(fmt::format("Command {} is not available on this platform", command));
}

Reply string_reply(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return Reply::success(std::move(out));
}

// ---- app, event, log

Reply version_command(CommandCall&) { return string_reply(app_version); }

// The reply is the bare subscription number, which is already valid JSON. The page must keep it,
// since unlisten finds the subscription by this number and not by the handler.
Reply listen_command(CommandCall& call) {
  auto listeners = call.state<EventListeners>("listeners");
  if (!listeners) return std::move(listeners.error());
  auto event = read_arg<std::string>(call, "event");
  if (!event) return std::move(event.error());
  auto handler = read_arg<std::int64_t>(call, "handler");
  if (!handler) return std::move(handler.error());
  return Reply::success(std::to_string((*listeners)->listen(*event, *handler)));
}

// Replies null whether or not a subscription was removed, so a repeated or late unlisten is no
// error for the page.
Reply unlisten_command(CommandCall& call) {
  auto listeners = call.state<EventListeners>("listeners");
  if (!listeners) return std::move(listeners.error());
  auto event = read_arg<std::string>(call, "event");
  if (!event) return std::move(event.error());
  auto id = read_arg<std::uint64_t>(call, "eventId");
  if (!id) return std::move(id.error());
  (*listeners)->unlisten(*event, *id);
  return null_reply();
}

// The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<log::Level> page_log_level(std::int32_t level) {
  switch (level) {
    case 3: return log::Level::info;
    case 4: return log::Level::warn;
    case 5: return log::Level::error;
    // Levels 1 and 2 both become debug, as does any number below them; 6 and above give none,
    // which log_command reports as an invalid argument.
    default: return level < 3 ? std::optional(log::Level::debug) : std::nullopt;
  }
}

Reply log_command(CommandCall& call) {
  auto level = read_arg<std::int32_t>(call, "level");
  if (!level) return std::move(level.error());
  auto message = read_arg<std::string>(call, "message");
  if (!message) return std::move(message.error());
  auto location = read_optional_arg<std::string>(call, "location");
  if (!location) return std::move(location.error());
  // Judged after all arguments are read, so a call with both a bad level and a missing message
  // reports the message.
  const auto log_level = page_log_level(*level);
  if (!log_level) return call.invalid_args("level", fmt::format("no log level {}", *level));
  // The outer optional holds the read's outcome and was checked above; the inner one says whether
  // the page sent a location. With one, the target is the webview target, a colon and the
  // location.
  const std::string target = *location ? std::string(log::target::webview) + ":" + **location
                                         : std::string(log::target::webview);
  // The message is passed as an argument and not as the format, so braces in the page's text are
  // printed as they stand.
  log::global().write(*log_level, target, "{}", *message);
  return null_reply();
}

// ---- dialog

struct DialogFilterArg {
  std::string name;
  std::vector<std::string> extensions;
};

inline auto describe(decode::Tag<DialogFilterArg>) {
  return decode::lenient_record("DialogFilter", decode::field("name", &DialogFilterArg::name),
                                decode::field("extensions", &DialogFilterArg::extensions));
}

// Every option may be absent. dialog_request picks the defaults, so a handler can pass an empty
// value when the page sends no options at all.
struct DialogOptionsArg {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::vector<DialogFilterArg>> filters;
};

// The keys are the page's spelling, so default_path is read from "defaultPath"; renaming a member
// here leaves the page's side as it is.
inline auto describe(decode::Tag<DialogOptionsArg>) {
  return decode::lenient_record("DialogOptions", decode::field("title", &DialogOptionsArg::title),
                                decode::field("defaultPath", &DialogOptionsArg::default_path),
                                decode::field("directory", &DialogOptionsArg::directory),
                                decode::field("multiple", &DialogOptionsArg::multiple),
                                decode::field("filters", &DialogOptionsArg::filters));
}

DialogRequest dialog_request(DialogRequest::Kind kind, const DialogOptionsArg& options) {
  DialogRequest request{.kind = kind, .title = options.title, .default_path = options.default_path};
  // Only an open dialog takes these two from the page. A save dialog keeps the request's own
  // defaults, so a "multiple" sent with it does not change the form of the reply.
  if (kind == DialogRequest::Kind::Open) {
    request.directory = options.directory.value_or(false);
    request.multiple = options.multiple.value_or(false);
  }
  // A missing list becomes an empty vector and adds no filters. value_or returns by value, and the
  // loop keeps that vector alive until it ends.
  for (const DialogFilterArg& filter : options.filters.value_or(std::vector<DialogFilterArg>{})) {
    request.filters.push_back({filter.name, filter.extensions});
  }
  return request;
}

// A path, a list of paths (an open dialog that allows several) or null.
Reply dialog_reply(const DialogRequest& request, const DialogResult& result) {
  if (!result) return failure_text(result.error());
  // No path and no error means nothing was chosen. This must come before front() below, which
  // needs at least one path.
  if (result->empty()) return null_reply();
  std::string out;
  json::Writer writer(out);
  // The request decides the form, not the number of paths: one chosen file gives ["/a"] when
  // several were allowed and "/a" otherwise, so the page can rely on the type it asked for.
  if (request.multiple) {
    writer.begin_array();
    for (const std::string& path : *result) writer.string(path);
    writer.end_array();
  } else {
    writer.string(result->front());
  }
  return Reply::success(std::move(out));
}

// Runs on a worker: the dialog answers from the main thread.
Reply dialog_command(CommandCall& call, DialogRequest::Kind kind) {
  auto desktop = call.state<DesktopServices>("desktop");
  // Comes before the arguments are read, so without desktop services the page hears "not
  // available" even if its options are malformed. The lookup's own error is dropped in favour of
  // that text.
  if (!desktop) return not_available(call.command());
  auto options = read_optional_arg<DialogOptionsArg>(call, "options");
  if (!options) return std::move(options.error());
  DialogRequest request = dialog_request(kind, options->value_or(DialogOptionsArg{}));
  // A promise can only be moved, so the callback holds it through a shared pointer; that keeps the
  // callback copyable and the promise alive until the answer comes, on whichever thread. The
  // callback may run only once, as a second set_value throws.
  auto chosen = std::make_shared<std::promise<DialogResult>>();
  auto answer = chosen->get_future();
  (*desktop)->show_dialog(request, [chosen](DialogResult result) { chosen->set_value(std::move(result)); });
  // Blocks until the callback has set a result. On the thread that runs the dialog this would wait
  // for itself, which is why both dialog rows are Async.
  return dialog_reply(request, answer.get());
}

Reply dialog_open_command(CommandCall& call) { return dialog_command(call, DialogRequest::Kind::Open); }
Reply dialog_save_command(CommandCall& call) { return dialog_command(call, DialogRequest::Kind::Save); }

// ---- opener, process

Reply void_outcome(const std::expected<void, std::string>& outcome) {
  return outcome ? null_reply() : failure_text(outcome.error());
}

Reply open_url_command(CommandCall& call) {
  auto desktop = call.state<DesktopServices>("desktop");
  if (!desktop) return not_available(call.command());
  auto url = read_arg<std::string>(call, "url");
  if (!url) return std::move(url.error());
  if (!opener_allows(*url)) return failure_text(fmt::format("Not allowed to open url {}", *url));
  return void_outcome((*desktop)->open_url(*url));
}

Reply reveal_item_command(CommandCall& call) {
  auto desktop = call.state<DesktopServices>("desktop");
  if (!desktop) return not_available(call.command());
  auto paths = read_optional_arg<std::vector<std::string>>(call, "paths");
  if (!paths) return std::move(paths.error());
  // A non-empty list wins over "path", and its first entry is the one revealed: ["/a", "/b"]
  // reveals /a. With an absent or empty list "path" becomes required, and its absence is the error
  // the page gets.
  if (*paths && !(*paths)->empty()) return void_outcome((*desktop)->reveal_item((*paths)->front()));
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return void_outcome((*desktop)->reveal_item(*path));
}

Reply exit_command(CommandCall& call) {
  auto desktop = call.state<DesktopServices>("desktop");
  if (!desktop) return not_available(call.command());
  auto code = read_optional_arg<std::int32_t>(call, "code");
  if (!code) return std::move(code.error());
  (*desktop)->exit_process(code->value_or(0));
  return null_reply();
}

Reply restart_command(CommandCall& call) {
  auto desktop = call.state<DesktopServices>("desktop");
  if (!desktop) return not_available(call.command());
  (*desktop)->restart_process();
  return null_reply();
}

}  // namespace

std::span<const std::string_view> granted_plugin_commands() { return kGranted; }

// Matches the whole name, byte for byte. The bisection needs kGranted sorted and full: an array
// size larger than the list would leave empty names at the end, out of order, and lookups could
// then miss granted commands.
bool is_granted_plugin_command(std::string_view command) {
  return std::ranges::binary_search(kGranted, command);
}

// A prefix test on the text as given, without parsing the address: "mailto:a" passes, while
// "example" without a scheme does not.
bool opener_allows(std::string_view url) {
  constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "mailto:", "tel:"};
  return std::ranges::any_of(kSchemes, [&](std::string_view scheme) { return url.starts_with(scheme); });
}

std::uint64_t EventListeners::listen(std::string_view event, std::int64_t handler) {
  std::lock_guard lock(mutex_);
  // Numbers are shared by all events and start at 1. clear() does not reset them, so a late
  // unlisten from before a clear cannot hit a newer subscription: after 1, clear and 2, unlisten
  // of 1 removes nothing.
  const std::uint64_t id = next_id_++;
  by_event_[std::string(event)].push_back({id, handler});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = by_event_.find(std::string(event));
  if (found == by_event_.end()) return;
  // Looks only under the named event, so the right id with another event's name removes nothing.
  // The order of the remaining listeners is kept.
  std::erase_if(found->second, [&](const Listener& listener) { return listener.id == id; });
}

// Returns a copy made under the lock, so the caller can walk it while others subscribe. The copy
// may still hold a listener that has been removed since. An unknown event gives an empty list.
std::vector<EventListeners::Listener> EventListeners::listeners_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = by_event_.find(std::string(event));
  return found == by_event_.end() ? std::vector<Listener>{} : found->second;
}

void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  by_event_.clear();
}

// A name here must also be in kGranted, or route_request refuses it before its handler is looked
// up. The reverse is not needed: "plugin:tray|new" is granted without a row in this table.
std::vector<CommandRow> plugin_command_rows() {
  // Dialogs wait for the user, so they hold a worker rather than the
  // command thread; the rest are short and run where they arrive.
  return {
      {"plugin:app|version", CommandMode::Immediate, &version_command},
      {"plugin:event|listen", CommandMode::Immediate, &listen_command},
      {"plugin:event|unlisten", CommandMode::Immediate, &unlisten_command},
      {"plugin:log|log", CommandMode::Immediate, &log_command},
      {"plugin:dialog|open", CommandMode::Async, &dialog_open_command},
      {"plugin:dialog|save", CommandMode::Async, &dialog_save_command},
      {"plugin:opener|open_url", CommandMode::Async, &open_url_command},
      {"plugin:opener|reveal_item_in_dir", CommandMode::Async, &reveal_item_command},
      {"plugin:process|exit", CommandMode::Immediate, &exit_command},
      {"plugin:process|restart", CommandMode::Immediate, &restart_command},
  };
}

void route_request(CommandBus& bus, Request request) {
  // Each "plugin:" request ends inside this branch, so a refused name cannot fall through to
  // dispatch_request below.
  if (request.command.starts_with(kPluginPrefix)) {
    if (!is_granted_plugin_command(request.command)) {
      request.reply.send(failure_text(fmt::format("Command {} not allowed by ACL", request.command)));
      return;
    }
    if (bus.invoke_handler(std::move(request))) return;
    request.reply.send(not_available(request.command));
    return;
  }
  dispatch_request(bus, std::move(request));
}

}  // namespace korv
