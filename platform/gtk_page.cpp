// The page side of the shell: the web view's settings, both URI schemes,
// the command bridge (over the korv scheme), events into the page and the
// navigation policies.

#include <libsoup/soup.h>

#include <iterator>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/acl.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/main_thread.hpp"

namespace korv::platform {

namespace {

constexpr std::string_view kLogTarget = log::target::shell;
// Serves both as the log text and as the body of the 403 answer, which the bridge script throws as
// an Error.
constexpr std::string_view kRefused = "command refused: not sent by the application page";

// Commands travel as POST requests to this address of the korv scheme, and
// their answers as the responses: no JavaScriptCore value is ever made in
// this process, whose JavaScriptCore heap a value made for each message
// has been seen to damage over a long session.
constexpr std::string_view kCommandAddress = "korv://invoke/";

// Defines window.__KORV__ in the top frame. The token lives only in this
// closure, so a frame that sends to the command address directly cannot
// present it.
constexpr std::string_view kBridgeScript = R"JS((function () {
  const token = "@TOKEN@";
  const address = "@ADDRESS@";
  const callbacks = new Map();
  let nextCallback = 1;
  function registerCallback(callback) {
    const id = nextCallback++;
    callbacks.set(id, callback);
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function dispatch(handler, event, id, payload) {
    const callback = callbacks.get(handler);
    if (callback) callback({ event, id, payload: JSON.parse(payload) });
  }
  async function invoke(cmd, args = {}, options) {
    const typed = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = typed
      ? { token, cmd, bytes: true, args: Array.from(new Uint8Array(args.buffer ?? args, args.byteOffset ?? 0, args.byteLength)) }
      : { token, cmd, args };
    const response = await fetch(address, { method: "POST", body: JSON.stringify(message), cache: "no-store" });
    const text = await response.text();
    if (!response.ok) throw new Error(text);
    const envelope = JSON.parse(text);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }
  Object.defineProperty(window, "__KORV__", {
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, dispatch }),
    writable: false, configurable: false,
  });
  // Links meant for a new window go to the system's handler instead.
  document.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || event.button !== 0 || event.metaKey || event.altKey) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    const url = new URL(link.href, location.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  }, true);
})();)JS";

// Draws 16 bytes and writes each as two hex digits, 32 characters in all. The zero padding keeps
// the length fixed: 10 becomes "0a".
std::string random_token() {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string token;
  for (int index = 0; index < 16; ++index) token += fmt::format("{:02x}", byte(entropy));
  return token;
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  // 7 and 9 are the lengths of the two placeholders. Both must occur in the script, or find
  // returns npos and replace throws. A hex token needs no escaping inside the JavaScript string.
  script.replace(script.find("@TOKEN@"), 7, token);
  script.replace(script.find("@ADDRESS@"), 9, kCommandAddress);
  return script;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer shell) {
  return static_cast<GtkShell*>(shell)->on_decide_policy(decision, type);
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer shell) {
  // Only the start matters: the bridge script with the new token has to be installed before the
  // new document begins to run.
  if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(shell)->on_load_started();
}

void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer shell) {
  static_cast<GtkShell*>(shell)->on_web_process_ended(reason);
}

gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer shell) {
  static_cast<GtkShell*>(shell)->on_context_menu(menu);
  // FALSE lets WebKit show the menu as edited; TRUE would suppress it.
  return FALSE;
}

gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  KORV_ASSERT_MAIN_THREAD();
  webkit_permission_request_deny(request);
  // TRUE marks the request as handled, so WebKit's default handling does not follow.
  return TRUE;
}

// No further web views: what would open one goes to the opener.
GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer shell) {
  KORV_ASSERT_MAIN_THREAD();
  static_cast<GtkShell*>(shell)->hand_to_opener(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void asset_request(WebKitURISchemeRequest* request, gpointer shell) {
  static_cast<GtkShell*>(shell)->serve_asset_request(request);
}

void korv_request(WebKitURISchemeRequest* request, gpointer shell) {
  static_cast<GtkShell*>(shell)->serve_korv_request(request);
}

std::string view_uri(WebKitWebView* view) {
  // WebKit gives null before anything is loaded, and a std::string must not be built from null.
  const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

// What the page's fetch reads: the envelope, or the text of a refusal.
SchemeAnswer command_answer(int status, std::string body, std::string_view type) {
  // The page's origin differs from the korv scheme, so without the allow-origin header its fetch
  // could not read the answer. This holds for refusals too, whose text the bridge passes on.
  return SchemeAnswer{.status = status,
                      .headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}},
                      .content_type = std::string(type),
                      .body = std::move(body)};
}

// The whole body of a request; none when it has none or it cannot be read.
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
  // The stream comes with a reference that is ours to release, which happens on both ways out of
  // the loop.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return std::nullopt;
  std::optional<std::string> body(std::in_place);
  char buffer[64 * 1024];
  for (;;) {
    const gssize count = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (count < 0) {
      // A read error discards what has arrived, so a partial body is not mistaken for a whole
      // message.
      body.reset();
      break;
    }
    if (count == 0) break;
    body->append(buffer, static_cast<std::size_t>(count));
  }
  g_object_unref(stream);
  return body;
}

// {token, cmd, args} or {token, cmd, bytes: true, args: [0..255, …]}.
struct BridgeMessage {
  std::string token;
  std::string command;
  Payload payload;
};

// Gives nothing for text that is not a JSON object, for a token or cmd that is missing or not a
// string, and for a byte array with an unusable item. The caller answers all of these with the
// same refusal.
std::optional<BridgeMessage> read_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& message = *parsed;
  auto token = message.find("token");
  auto command = message.find("cmd");
  if (token == message.end() || !token->is_string() || command == message.end() || !command->is_string()) {
    return std::nullopt;
  }
  // A message without args keeps this empty object as its payload.
  BridgeMessage out{token->get<std::string>(), command->get<std::string>(), JsonPayload{"{}"}};
  auto args = message.find("args");
  auto bytes = message.find("bytes");
  // Bytes need both the flag set to true and an array. With the flag but any other args, the
  // message falls to the JSON branch below.
  if (bytes != message.end() && bytes->is_boolean() && bytes->get<bool>() && args != message.end() &&
      args->is_array()) {
    BytesPayload raw;
    for (const json::Value& item : *args) {
      // Negative numbers and fractions fail the first test and 256 the second. One bad item
      // refuses the whole message, so no shortened payload goes on.
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return std::nullopt;
      raw.bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    out.payload = std::move(raw);
  } else if (args != message.end()) {
    out.payload = JsonPayload{json::to_text(*args)};
  }
  return out;
}

}  // namespace

// Builds the context, its two schemes, the script manager and the settings, then the view that
// uses them. Handlers are connected last, and no page is loaded here. Signal and scheme callbacks
// receive this shell as a bare pointer, so it must stay alive for as long as they can fire.
void GtkShell::create_web_view() {
  KORV_ASSERT_MAIN_THREAD();
  const auto folder = folders_->app_data_dir();
  // Without a data folder the string stays empty and WebKit gets null, which selects its own
  // default directories.
  const std::string webview_dir = folder ? (*folder / "webview").string() : std::string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webview_dir.empty() ? nullptr : webview_dir.c_str(), "base-cache-directory",
      webview_dir.empty() ? nullptr : (webview_dir + "/cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the manager.
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_web_context_register_uri_scheme(web_context_, "korv-app", asset_request, this, nullptr);
  // Marking the scheme secure keeps WebKit from treating its content as insecure or mixed.
  webkit_security_manager_register_uri_scheme_as_secure(security, "korv-app");
  webkit_web_context_register_uri_scheme(web_context_, "korv", korv_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korv");
  // The page fetches commands across schemes, which WebKit allows only for a scheme enabled for
  // CORS.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korv");

  // Kept as a member because rotate_token swaps the bridge script in it at each load.
  content_manager_ = webkit_user_content_manager_new();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, context_.developer_build);
  // window.open must reach the policy, which hands it to the opener.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The context and the content manager can be set only while the view is being constructed, hence
  // g_object_new with properties.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", content_manager_, "settings", settings,
                                           nullptr));
  g_object_unref(settings);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(web_process_terminated), this);
  g_signal_connect(web_view_, "context-menu", G_CALLBACK(context_menu), this);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(permission_request), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(create_view), this);
}

// Makes a new token and installs a bridge script that carries it. The previous token stays valid
// for one more load, because the outgoing document can still send while the next one starts. After
// loads A, B and C, the tokens of C and B pass and that of A does not.
void GtkShell::rotate_token() {
  KORV_ASSERT_MAIN_THREAD();
  tokens_[1] = std::move(tokens_[0]);
  tokens_[0] = random_token();
  // A leftover script would run as well and define __KORV__ first. That property is not
  // configurable, so the new definition would fail and the page would keep an old token.
  webkit_user_content_manager_remove_all_scripts(content_manager_);
  const std::string source = bridge_script(tokens_[0]);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);
}

// A new document: a fresh token, and the old page's subscriptions end.
void GtkShell::on_load_started() {
  KORV_ASSERT_MAIN_THREAD();
  rotate_token();
  // Callback ids start again from 1 in each document. An old subscription left in place could call
  // an unrelated callback of the new page.
  if (hooks_.listeners) hooks_.listeners->clear();
}

bool GtkShell::sent_by_the_page(std::string_view token) const {
  // The second slot may still be unfilled after the first load; the empty test keeps a message
  // with an empty token from matching it.
  return !token.empty() && (token == tokens_[0] || token == tokens_[1]);
}

bool GtkShell::on_page_origin(std::string_view uri) const {
  // A developer build accepts the dev server's prefix alone, so the asset origin does not count
  // there.
  if (context_.developer_build) return uri.starts_with(dev_server_url);
  return uri.starts_with(asset_origin);
}

// Checks a command message and hands it on; the answer comes later through the responder. Refusals
// and a missing handler use HTTP error statuses, while a command's own failure travels in an
// envelope with status 200, which the bridge script unpacks.
void GtkShell::serve_command_request(WebKitURISchemeRequest* request) {
  KORV_ASSERT_MAIN_THREAD();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::optional<BridgeMessage> message;
  // For other methods the body is not read and `message` stays empty, which leads to the refusal
  // below.
  if (method != nullptr && std::string_view(method) == "POST") {
    if (const std::optional<std::string> body = request_body(request)) message = read_message(*body);
  }
  const std::string uri = view_uri(web_view_);
  // The message is tested first because the last condition reads its token. The reply is the same
  // whichever condition fails.
  if (!message || webkit_uri_scheme_request_get_web_view(request) != web_view_ || !on_page_origin(uri) ||
      !sent_by_the_page(message->token)) {
    log::warn(kLogTarget, "{} ({})", kRefused, uri);
    answer_scheme_request(request, command_answer(403, std::string(kRefused), "text/plain"));
    return;
  }
  if (!hooks_.command) {
    answer_scheme_request(request, command_answer(503, "the application is not ready", "text/plain"));
    return;
  }
  // Keeps the request alive after this handler returns. The release in the posted task balances
  // it, so the responder has to be called once for the reference to be dropped.
  g_object_ref(request);
  // Holds the shell only weakly, since a command may finish after the window has gone.
  auto answered = [alive = std::weak_ptr(alive_), request](Reply answer) {
    // The reply may come from another thread, while WebKit objects belong to the main one.
    process_dispatcher().post([alive, request, answer = std::move(answer)] {
      KORV_ASSERT_MAIN_THREAD();
      if (const auto shell = alive.lock()) {
        (*shell)->answer_scheme_request(request, command_answer(200, reply_envelope(answer), "application/json"));
      }
      // Runs whether or not the shell still exists, or the request would leak.
      g_object_unref(request);
    });
  };
  // The bridge answers the main frame of the main window only.
  hooks_.command(Request{std::move(message->command), std::move(message->payload), Responder(answered),
                         main_webview_window()});
}

// The page's dispatch arguments of every delivery, as the elements of one
// JSON array, written by the emitting threads.
struct GtkShell::EventBatch {
  // Array elements joined by commas, without the outer brackets, such as [3,"tick",7,"{}"] for
  // handler 3 and listener 7. send_events adds the brackets.
  std::string deliveries;
  // The number dispatcher_ gave the task that will send this batch; compared with posts_made to
  // see whether anything was posted since.
  std::uint64_t posted_as = 0;
  // Set once send_events has emptied the batch. Text appended after that would not be delivered.
  bool taken = false;
};

// Gathers events from any thread into a batch, so that a burst costs one posted task and one call
// into the page. The first event of a batch posts the task; later ones only append to its text.
void GtkShell::emit_event(std::string_view name, std::string_view payload_json) {
  if (!hooks_.listeners) return;
  auto listeners = hooks_.listeners->listeners_of(name);
  if (listeners.empty()) return;
  // Held until the end, so that posted_as is set before another emitter compares it. The posted
  // task needs the same mutex and cannot take the batch half written.
  std::lock_guard lock(events_mutex_);
  // Joining is allowed only while the batch's task is the newest post, which keeps events in order
  // with other posted work. If the batch was post 12 and posts_made is still 12, the event joins.
  // After a post 13 it needs a new batch, or it would overtake that work.
  const bool joins = open_events_ && !open_events_->taken && dispatcher_.posts_made() == open_events_->posted_as;
  if (!joins) open_events_ = std::make_shared<EventBatch>();
  std::string& out = open_events_->deliveries;
  for (const EventListeners::Listener& listener : listeners) {
    // The first delivery opens with a bracket, later ones with a comma and a bracket, so the text
    // needs no trimming at the end.
    out += out.empty() ? "[" : ",[";
    fmt::format_to(std::back_inserter(out), "{},", listener.handler);
    json::append_string(out, name);
    fmt::format_to(std::back_inserter(out), ",{},", listener.id);
    // The payload goes in as a JSON string, not as a nested value, because the bridge's dispatch
    // parses it separately.
    json::append_string(out, payload_json);
    out += ']';
  }
  if (joins) return;
  // The task shares ownership of the batch, which may no longer be the open one when the task
  // runs.
  open_events_->posted_as = dispatcher_.post([alive = std::weak_ptr(alive_), batch = open_events_] {
    KORV_ASSERT_MAIN_THREAD();
    if (const auto shell = alive.lock()) (*shell)->send_events(*batch);
  });
}

// One call for the whole batch; a callback that throws stops only its own
// event.
void GtkShell::send_events(EventBatch& batch) {
  KORV_ASSERT_MAIN_THREAD();
  std::string deliveries = "[";
  {
    std::lock_guard lock(events_mutex_);
    // Set under the lock together with emptying the text: an emitter either gets its event in
    // before this point or starts a new batch.
    batch.taken = true;
    deliveries += batch.deliveries;
    // Assigning a fresh string gives up the buffer, as open_events_ may hold on to this batch
    // until the next event.
    batch.deliveries = std::string();
  }
  deliveries += ']';
  // Without a view the events are dropped. The batch is already marked as taken, so later emitters
  // do not add to it.
  if (web_view_ == nullptr) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // Each dictionary key becomes a variable of the JavaScript function, so the name must match the
  // one used in the body.
  g_variant_dict_insert(&arguments, "deliveries", "s", deliveries.c_str());
  constexpr std::string_view body = R"JS(if (!window.__KORV__) return;
    for (const [handler, event, id, payload] of JSON.parse(deliveries)) {
      try {
        window.__KORV__.dispatch(handler, event, id, payload);
      } catch (error) {
        console.error(error);
      }
    })JS";
  // WebKit takes its own reference and never sinks a floating one, which
  // would keep every batch's text for the life of the process.
  GVariant* parameters = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(web_view_, body.data(), body.size(), parameters, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(parameters);
}

// True means the decision has been made here; false leaves it to WebKit's default, which lets the
// load go on.
bool GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  KORV_ASSERT_MAIN_THREAD();
  // Response decisions are of another class, so the cast below would not hold for them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Covers window.open and links with a new-window target. Ignoring the decision keeps WebKit from
  // going on to create a view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    hand_to_opener(uri);
    webkit_policy_decision_ignore(decision);
    return true;
  }
  // Subframes may hold inline documents; nothing leaves our own origin.
  if (on_page_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") return false;
  // A foreign address in the same window is only stopped and logged; unlike a new-window request,
  // it does not go to the opener.
  log::info(kLogTarget, "navigation to {} stopped", uri);
  webkit_policy_decision_ignore(decision);
  return true;
}

void GtkShell::hand_to_opener(std::string_view uri) {
  // Addresses the opener's rules do not allow are dropped without a log entry.
  if (!opener_allows(uri)) return;
  auto opened = desktop()->open_url(uri);
  if (!opened) log::warn(kLogTarget, "cannot open {}: {}", uri, opened.error());
}

void GtkShell::on_web_process_ended(WebKitWebProcessTerminationReason reason) {
  KORV_ASSERT_MAIN_THREAD();
  // Reasons other than a crash, such as exceeding the memory limit, are logged as "terminated".
  log::error(kLogTarget, "the web process ended ({}); reloading the entry page",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  // The reload passes through on_load_started, so the new page gets its own token and the dead
  // page's listeners are cleared.
  if (web_view_ != nullptr) webkit_web_view_load_uri(web_view_, context_.page_url.c_str());
}

void GtkShell::on_context_menu(WebKitContextMenu* menu) {
  KORV_ASSERT_MAIN_THREAD();
  if (context_.developer_build) return;
  // Removing an item changes the menu's own list, so the walk uses a copy. The copy is shallow:
  // the menu owns the items, and only the list nodes are freed at the end.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
}

void GtkShell::answer_scheme_request(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  KORV_ASSERT_MAIN_THREAD();
  // Copies the body, so WebKit can go on reading the stream after `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  // A null reason leaves the phrase for the status to WebKit.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.reason.empty() ? nullptr : answer.reason.c_str());
  if (answer.content_type) webkit_uri_scheme_response_set_content_type(response, answer.content_type->c_str());
  if (!answer.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The headers replace what set_content_type recorded.
    if (answer.content_type) soup_message_headers_set_content_type(headers, answer.content_type->c_str(), nullptr);
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our references; the request keeps what it needs until the body has been read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::serve_asset_request(WebKitURISchemeRequest* request) {
  KORV_ASSERT_MAIN_THREAD();
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  constexpr std::string_view host = "korv-app://localhost";
  // The part after the host becomes the path, as in "/app.js". An address with another host is
  // answered as "/".
  std::string_view path = uri.starts_with(host) ? uri.substr(host.size()) : std::string_view("/");
  if (!hooks_.assets) {
    answer_scheme_request(request, SchemeAnswer{.status = 404, .content_type = "text/plain", .body = "no assets"});
    return;
  }
  answer_scheme_request(request, hooks_.assets(path));
}

// Only the exact command address goes to the bridge. Any other korv address is answered by the
// installed responder on a thread of its own, so slow work does not hold up the window.
void GtkShell::serve_korv_request(WebKitURISchemeRequest* request) {
  KORV_ASSERT_MAIN_THREAD();
  if (std::string_view(webkit_uri_scheme_request_get_uri(request)) == kCommandAddress) {
    serve_command_request(request);
    return;
  }
  std::shared_ptr<const KorvResponder> responder;
  {
    std::lock_guard lock(responder_mutex_);
    // Copying the pointer lets a responder be replaced while this one still runs, and the lock
    // need not be held during its work.
    responder = korv_responder_;
  }
  // Covers both no responder and an empty function. The page sees a failed load, not a response
  // with a status.
  if (!responder || !*responder) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no responder for the korv scheme");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Given back on both paths of the posted task, with or without a shell.
  g_object_ref(request);
  // The thread holds no shell: its answer may come after the window has gone.
  std::thread([alive = std::weak_ptr(alive_), request, responder,
               uri = std::string(webkit_uri_scheme_request_get_uri(request))] {
    auto answer = (*responder)(uri);
    // Only the responder runs on the thread; finishing and releasing the request go back to the
    // main thread.
    process_dispatcher().post([alive, request, answer = std::move(answer)]() mutable {
      KORV_ASSERT_MAIN_THREAD();
      const auto shell = alive.lock();
      if (!shell) {
        g_object_unref(request);
        return;
      }
      if (answer) {
        (*shell)->answer_scheme_request(request, std::move(*answer));
      } else {
        // The responder's error text becomes a load error, so no HTTP status reaches the page.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      }
      g_object_unref(request);
    });
  }).detach();
}

}  // namespace korv::platform
