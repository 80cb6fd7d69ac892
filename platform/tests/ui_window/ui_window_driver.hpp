#pragma once

// The real window around the real front end, for tests of what a user sees:
// GtkShell on the embedded asset table with the product's commands, a
// desktop whose file dialogs answer from a script, and a stand-in proxy
// that refuses every outside request (WebKit honours http_proxy and
// https_proxy), so nothing leaves the machine.
//
//   RefusingProxy proxy;                          // before the first window
//   auto window = UiWindow::open(proxy);
//   window->eval("return document.title;");       // {"ok":true,"v":"Korvel"}
//   window->desktop().answer_next({"/chosen"});    // the next file dialog
//   window->click("landing-open-project");        // by accessible label
//   window->snapshot("landing");                  // build/test-artifacts/ui/landing.png
//   window->painted(".map-view");                 // not all page background
//   window->set_dark(true);                       // the desktop prefers dark
//   window->sent_arguments("project_open");       // what the page sent
//
// Runs under platform/tests/window/run_under_xvfb.sh; drives the main
// context itself, so every call waits for its answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/outbound_settings.hpp"
#include "app/run_app.hpp"
#include "core/json.hpp"
#include "platform/gtk_shell.hpp"

namespace korv::testing {

// File dialogs answer from a queue (an empty queue answers "cancelled");
// what the page asked of the desktop is recorded.
class ScriptedDesktop final : public DesktopServices {
 public:
  void answer_next(DialogResult result);
  std::vector<DialogRequest> dialog_requests() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> revealed_items() const;
  std::vector<int> exit_codes() const;

  void show_dialog(DialogRequest request, std::function<void(DialogResult)> done) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item(std::string_view path) override;
  void exit_process(int code) override;
  void restart_process() override {}

 private:
  mutable std::mutex mutex_;
  std::deque<DialogResult> answers_;
  std::vector<DialogRequest> requests_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
  std::vector<int> exits_;
};

// Listens on 127.0.0.1, records the first line of every request ("GET
// http://host/…" or "CONNECT host:443 …") and answers 403.
class RefusingProxy {
 public:
  RefusingProxy();
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string url() const;
  std::vector<std::string> requests() const;

 private:
  void serve();

  int socket_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The visible page in device pixels, ARGB as cairo keeps it.
struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  // 0xRRGGBB of one pixel.
  std::uint32_t rgb(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff; }
};

struct UiWindowOptions {
  // The real desktop in place of the scripted one: its process exit ends
  // this process.
  bool real_desktop = false;
  // Told the name of every command the page sends to the back end.
  std::function<void(const std::string&)> on_command;
  // Where the back end's outside requests go (the download host, for one).
  OutboundSettings outbound = product_outbound_settings();
};

class UiWindow {
 public:
  // The shell with the embedded front end, its entry page loaded. Points
  // the web view's outside requests at `proxy`.
  static std::unique_ptr<UiWindow> open(const RefusingProxy& proxy, UiWindowOptions options = {});
  ~UiWindow();
  UiWindow(const UiWindow&) = delete;
  UiWindow& operator=(const UiWindow&) = delete;

  platform::GtkShell& shell() { return *shell_; }
  ScriptedDesktop& desktop() { return *desktop_; }

  // An async function body run in the page: {"ok":true,"v":…} or
  // {"ok":false,"e":…}.
  json::Value eval(std::string_view body);
  // A function body run as the window runs its own code in the page;
  // true when it ran without throwing.
  bool run_script(std::string_view source);
  // Waits until the page expression is truthy; a failure names the
  // expression, the time waited and the page's last answer to it.
  ::testing::AssertionResult wait_for(std::string_view expression,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Clicks the element with this accessible label, if it is shown and not
  // covered by another element at its centre.
  bool click(std::string_view label);
  // The visible page; with a name also saved under test-artifacts/ui/.
  std::optional<Snapshot> snapshot(std::string_view name = {});
  // 0xRRGGBB of the page's computed background (the body's, or the
  // root's when the body has none).
  std::optional<std::uint32_t> page_background();
  // True when some pixel of the element's box differs from the page
  // background; false when the element is missing or has no size.
  bool painted(std::string_view selector);
  // Sets the desktop's dark preference, as the user would in the system
  // settings, and waits until the page's colour-scheme query follows.
  bool set_dark(bool dark);
  // The arguments of every request for `command` the page sent, oldest
  // first, as the back end received them.
  std::vector<json::Value> sent_arguments(std::string_view command) const;

 private:
  struct SentCommands {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> commands;
  };

  UiWindow() = default;

  std::shared_ptr<SentCommands> sent_ = std::make_shared<SentCommands>();
  std::shared_ptr<ScriptedDesktop> desktop_ = std::make_shared<ScriptedDesktop>();
  std::shared_ptr<AppWiring> wiring_ = std::make_shared<AppWiring>();
  std::shared_ptr<platform::GtkShell> shell_;
};

// The application log of this test run ($XDG_DATA_HOME's Korvel.log).
std::vector<std::string> app_log_lines();

// The text on the desktop's clipboard, once the page's copy reached it.
std::string clipboard_text();

// The client configuration the MCP window's "Copy snippet" copies, for the
// running server's `mcp_status` as the window asks for it; empty when the
// server did not answer.
std::string mcp_client_snippet(UiWindow& window);

}  // namespace korv::testing
