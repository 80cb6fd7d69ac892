/*
 * Runs the application's window inside the test process and lets a test act on it and look at it.
 * UiWindow::open points the proxy variables at the refusing proxy, builds the shell and its hooks,
 * puts a recorder in front of the command hook and waits for the entry page. Afterwards most
 * questions to the page go through eval, whose JSON answer carries the result under "v", while
 * results that arrive by callback are awaited with spin_until. The scripted desktop, the proxy and
 * the command recorder each keep their records behind a mutex of their own and hand out copies.
 */
#include "platform/tests/ui_window/ui_window_driver.hpp"

#include <arpa/inet.h>
#include <cairo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/assets.hpp"
#include "platform/tests/window/window_testing.hpp"

namespace korv::testing {

// ---- ScriptedDesktop

void ScriptedDesktop::answer_next(DialogResult result) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(result));
}

// The copy is made under the lock, so the caller can go through it while further requests are
// being recorded.
std::vector<DialogRequest> ScriptedDesktop::dialog_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ScriptedDesktop::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> ScriptedDesktop::revealed_items() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::vector<int> ScriptedDesktop::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

// Answers before it returns, taking the oldest queued answer; each answer serves one dialog.
void ScriptedDesktop::show_dialog(DialogRequest request, std::function<void(DialogResult)> done) {
  DialogResult answer = std::vector<std::string>{};
  {
    // The lock ends with this block, before done runs: a callback that opened another dialog or
    // queued an answer would otherwise block on the mutex its own thread holds.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  done(std::move(answer));
}

std::expected<void, std::string> ScriptedDesktop::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

std::expected<void, std::string> ScriptedDesktop::reveal_item(std::string_view path) {
  std::lock_guard lock(mutex_);
  revealed_.emplace_back(path);
  return {};
}

// Only records the code, so the test goes on running and can check it.
void ScriptedDesktop::exit_process(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

// ---- RefusingProxy

RefusingProxy::RefusingProxy() {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes the kernel choose a free one; getsockname below reads back
  // which, so test runs side by side do not compete for a fixed port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 16) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("refusing proxy");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses socket_ at once.
  thread_ = std::thread([this] { serve(); });
}

RefusingProxy::~RefusingProxy() {
  // Set before the shutdown, which wakes the blocked accept: the loop then sees the flag and ends.
  // In a loop that did not see it, accept would fail again and again and the join would not
  // return.
  stopping_ = true;
  ::shutdown(socket_, SHUT_RDWR);
  ::close(socket_);
  thread_.join();
}

std::string RefusingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RefusingProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Handles one connection at a time on the proxy's own thread, so requests_ is in the order the
// connections were accepted.
void RefusingProxy::serve() {
  while (!stopping_) {
    const int client = ::accept(socket_, nullptr, nullptr);
    if (client < 0) continue;
    std::string head;
    char buffer[1024];
    // The first line may come in pieces, such as "GET http" and then the rest, so reading goes on
    // until a line end turns up. The size limit stops a client that never sends one.
    while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // Only a complete first line is recorded; a client that closes earlier leaves no entry.
    if (const auto end = head.find("\r\n"); end != std::string::npos) {
      std::lock_guard lock(mutex_);
      requests_.push_back(head.substr(0, end));
    }
    // The zero length and the close tell the client that nothing more follows. MSG_NOSIGNAL below
    // keeps a client that has already gone from ending the process with SIGPIPE.
    constexpr std::string_view refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(client, refusal.data(), refusal.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

// ---- UiWindow

std::unique_ptr<UiWindow> UiWindow::open(const RefusingProxy& proxy, UiWindowOptions options) {
  // Read when the web context starts its network process.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    // The last argument replaces values the environment already had. The variables stay set after
    // open returns, for the whole process.
    setenv(name, proxy.url().c_str(), 1);
  }
  // An exemption list left in the environment could let some hosts bypass the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  // The constructor is private, out of reach of make_unique. From here on an early return also
  // runs the destructor.
  std::unique_ptr<UiWindow> window(new UiWindow());
  auto context = build_app_context(asset_server(embedded_assets()));
  if (!context) return nullptr;
  window->shell_ = platform::GtkShell::create(*context, platform::GtkShell::Options{.fatal_dialog = false});
  // With the real desktop, desktop() still returns the scripted one, but the shell does not use it
  // and its records stay empty.
  if (!options.real_desktop) window->shell_->set_desktop(window->desktop_);
  AppOptions app_options;
  app_options.setup.outbound = std::move(options.outbound);
  ShellHooks hooks = make_app_hooks(window->shell_, *context, window->wiring_, std::move(app_options));
  // The wrapper holds the shared record, not the window, so it stays valid if the shell keeps the
  // hook longer. The callback is told first, then the arguments are stored, then the command runs;
  // the text is copied before the request is moved on. Requests without a JSON payload are told
  // but not stored.
  hooks.command = [told = std::move(options.on_command), sent = window->sent_, command = std::move(hooks.command)](
                      Request request) {
    if (told) told(request.command);
    if (const auto* payload = std::get_if<JsonPayload>(&request.payload)) {
      std::lock_guard lock(sent->mutex);
      sent->commands.emplace_back(request.command, payload->text);
    }
    command(std::move(request));
  };
  if (!window->shell_->start(std::move(hooks))) {
    std::fprintf(stderr, "the shell did not start\n");
    return nullptr;
  }
  // The first load also starts the web and network processes, which on a
  // busy machine takes well past ten seconds.
  WebKitWebView* view = window->shell_->web_view();
  if (!spin_until([view] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(90))) {
    const gchar* uri = webkit_web_view_get_uri(view);
    std::fprintf(stderr, "the entry page was still loading after 90 s (%s)\n", uri != nullptr ? uri : "no address");
    return nullptr;
  }
  return window;
}

// Lets go of the bus, then the shell, and spins briefly so that work their end leaves on the main
// loop can run before the test goes on.
UiWindow::~UiWindow() {
  wiring_->bus.reset();
  shell_.reset();
  spin_for(std::chrono::milliseconds(20));
}

std::vector<json::Value> UiWindow::sent_arguments(std::string_view command) const {
  std::lock_guard lock(sent_->mutex);
  std::vector<json::Value> found;
  for (const auto& [name, text] : sent_->commands) {
    if (name != command) continue;
    auto parsed = json::parse(text);
    // Text that is not JSON is kept as a string value, so the result has one entry for each stored
    // request of that name.
    found.push_back(parsed ? std::move(*parsed) : json::Value(text));
  }
  return found;
}

json::Value UiWindow::eval(std::string_view body) { return run_in_page(shell_->web_view(), body); }

// Starts the script and waits for its callback; running out of time counts as false. The length is
// passed along because a string_view need not end in a zero byte.
bool UiWindow::run_script(std::string_view source) {
  struct Outcome {
    bool done = false;
    bool ran = false;
  };
  // Shared with the callback, which may come after the wait gave up.
  auto outcome = std::make_shared<Outcome>();
  // As the shell runs its own scripts in the page (events, for one): a
  // function body without a source address.
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(), source.data(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the heap-allocated shared_ptr given as user data, so it is freed on every
        // path out of the callback, even when the wait has ended.
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* out = held->get();
        GError* error = nullptr;
        // Null means the script threw or could not run. A script that returns nothing still yields
        // a value, undefined, and counts as run.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        out->ran = value != nullptr;
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        out->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  return spin_until([&] { return outcome->done; }) && outcome->ran;
}

::testing::AssertionResult UiWindow::wait_for(std::string_view expression, std::chrono::milliseconds timeout) {
  // Boolean() turns any truthy value into true, so "document.title" can be waited for as it
  // stands.
  const std::string body = "return Boolean(" + std::string(expression) + ");";
  json::Value last;
  // The whole answer is compared, so an expression that throws, say on an element not there yet,
  // is simply tried again. The last answer is kept for the failure message.
  if (spin_until([&] { return (last = eval(body)) == json::Value{{"ok", true}, {"v", true}}; }, timeout)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << expression
                                       << "; the page last answered " << json::to_text(last);
}

bool UiWindow::click(std::string_view label) {
  // Scrolls first, since elementFromPoint takes viewport coordinates and finds nothing outside
  // them. The topmost element there may be a child, such as an icon in a button, so descendants
  // count as a hit. The click is a scripted one; what it sets off asynchronously has to be awaited
  // separately.
  const std::string body = "const label = " + json::to_text(json::Value(std::string(label))) + R"(;
    const element = document.querySelector(`[aria-label="${CSS.escape(label)}"]`);
    if (!element) return false;
    element.scrollIntoView({block: "center", inline: "center"});
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return false;
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!top || !(top === element || element.contains(top))) return false;
    element.click();
    return true;)";
  return eval(body) == json::Value{{"ok", true}, {"v", true}};
}

std::optional<Snapshot> UiWindow::snapshot(std::string_view name) {
  // Two layers: the outer optional says whether the callback came, the inner result whether the
  // capture worked.
  std::optional<PixelCapture> capture;
  shell_->snapshot_pixels([&](PixelCapture result) { capture = std::move(result); });
  if (!spin_until([&] { return capture.has_value(); }) || !capture->has_value()) return std::nullopt;
  WindowPixels& pixels = **capture;
  if (!name.empty()) {
    const char* artifacts = std::getenv("KORV_ARTIFACTS");
    const std::filesystem::path dir = artifacts != nullptr ? artifacts : "test-artifacts/ui";
    std::filesystem::create_directories(dir);
    // The surface borrows the pixel bytes without copying them, so they must outlive it.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        pixels.bytes.data(), CAIRO_FORMAT_ARGB32, pixels.width, pixels.height, pixels.stride);
    cairo_surface_write_to_png(surface, (dir / (std::string(name) + ".png")).c_str());
    cairo_surface_destroy(surface);
  }
  // The surface's native-endian ARGB words are the snapshot's 0xAARRGGBB.
  Snapshot snapshot;
  snapshot.width = pixels.width;
  snapshot.height = pixels.height;
  // Rows are packed without padding here, while the captured ones are stride bytes apart. With a
  // width of 3 and a stride of 16, 12 bytes are copied from offsets 0, 16, 32 and so on.
  snapshot.pixels.resize(static_cast<std::size_t>(snapshot.width) * snapshot.height);
  for (int y = 0; y < snapshot.height; ++y) {
    std::memcpy(&snapshot.pixels[static_cast<std::size_t>(y) * snapshot.width],
                pixels.bytes.data() + static_cast<std::size_t>(y) * pixels.stride,
                static_cast<std::size_t>(snapshot.width) * 4);
  }
  return snapshot;
}

std::optional<std::uint32_t> UiWindow::page_background() {
  // An opaque colour reads "rgb(r, g, b)" and has no fourth number, so the body's is used; a fully
  // transparent one has 0 there and the root's is taken. rgb(255, 128, 0) becomes 0xff8000.
  const json::Value answer = eval(R"(
    const channels = (element) => getComputedStyle(element).backgroundColor.match(/[\d.]+/g).map(Number);
    const body = channels(document.body);
    const [r, g, b] = body[3] === 0 ? channels(document.documentElement) : body;
    return (r << 16) | (g << 8) | b;)");
  if (!answer.contains("v") || !answer["v"].is_number()) return std::nullopt;
  return answer["v"].get<std::uint32_t>();
}

bool UiWindow::painted(std::string_view selector) {
  const std::string body = "const element = document.querySelector(" + json::to_text(json::Value(std::string(selector))) +
                           R"();
    if (!element) return null;
    const box = element.getBoundingClientRect();
    const scale = window.devicePixelRatio;
    return [box.left * scale, box.top * scale, box.right * scale, box.bottom * scale].map(Math.round);)";
  const json::Value answer = eval(body);
  if (!answer.contains("v") || !answer["v"].is_array()) return false;
  const auto background = page_background();
  const auto shot = snapshot();
  if (!shot || !background) return false;
  // The box is clipped to the snapshot: from -20 to 900 in a width of 800, columns 0 to 799 are
  // checked. A box wholly outside leaves an empty range, and the result is false.
  const int left = std::max(0, answer["v"][0].get<int>());
  const int top = std::max(0, answer["v"][1].get<int>());
  const int right = std::min(shot->width, answer["v"][2].get<int>());
  const int bottom = std::min(shot->height, answer["v"][3].get<int>());
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // Alpha is left out of the comparison, and one differing pixel is enough, so an element with
      // only a flat colour of its own counts as painted.
      if (shot->rgb(x, y) != *background) return true;
    }
  }
  return false;
}

bool UiWindow::set_dark(bool dark) {
  // The setting belongs to the whole process, so it also holds for windows opened later until it
  // is set again.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  return wait_for(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") + (dark ? "true" : "false"));
}

std::vector<std::string> app_log_lines() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return {};
  // A file that cannot be opened gives no lines, the same result as an unset XDG_DATA_HOME.
  std::ifstream file(std::filesystem::path(data_home) / "com.ostrel.korvel/logs/Korvel.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string clipboard_text() {
  // Runs the main loop until the clipboard's owner replies, which lets a page in this same process
  // deliver its text. Null, for an empty clipboard or one without text, becomes an empty string.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string copied = text != nullptr ? text : "";
  g_free(text);
  return copied;
}

std::string mcp_client_snippet(UiWindow& window) {
  const json::Value status = window.eval("return await window.__KORV__.invoke('mcp_status', {});");
  if (!status.contains("v") || !status["v"].is_object() || !status["v"].contains("token")) return "";
  const std::string token = status["v"]["token"].get<std::string>();
  // The reported address wins; without one the URL is built from the port, so port 4000 gives a
  // loopback URL ending in ":4000/mcp".
  const std::string url = status["v"]["boundAddr"].is_string()
                              ? status["v"]["boundAddr"].get<std::string>()
                              : "http://127.0.0.1:" + std::to_string(status["v"]["port"].get<int>()) + "/mcp";
  // Written out by hand because indentation and key order count when the text is compared with
  // what the page copied.
  return "{\n  \"mcpServers\": {\n    \"korvel\": {\n      \"url\": \"" + url +
         "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " + token +
         "\"\n      }\n    }\n  }\n}";
}

}  // namespace korv::testing
