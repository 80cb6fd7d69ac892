#pragma once

// The desktop window shell on Linux: one GTK 3 window holding a WebKitGTK
// view, the hidden menu bar, the asset and `korv` schemes, the command
// bridge and events into the page. Only platform/ and its tests include
// this header; the program makes the shell through platform/desktop_shell.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/run_app.hpp"
#include "app/window_shell.hpp"
#include "platform/glib_folders.hpp"
#include "platform/main_dispatcher.hpp"

namespace korv::platform {

class GtkShell final : public WindowShell, public std::enable_shared_from_this<GtkShell> {
 public:
  struct Options {
    // Tests run headless and must not wait on a modal dialog.
    bool fatal_dialog = true;
  };

  // The one way to make a shell. Whoever lets go of it last, it ends on the
  // main thread: GTK and WebKit abort when a window goes elsewhere, and jobs
  // and tile requests hold the shell as their event sink.
  static std::shared_ptr<GtkShell> create(AppContext context, Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void emit_event(std::string_view name, std::string_view payload_json) override;
  int run(ShellHooks hooks) override;
  void set_korv_responder(KorvResponder responder) override;
  std::shared_ptr<DesktopServices> desktop() override;
  void show_fatal(std::string_view message) override;
  void capture_window_pixels(PixelsDone done) override;

  // run() without the loop: window, set-up, page load. False when set-up
  // failed. Tests drive the main context themselves after it.
  bool start(ShellHooks hooks);
  // Before start(): replaces the dialogs, opener and process exit.
  void set_desktop(std::shared_ptr<DesktopServices> desktop);

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  GtkWidget* menu_bar() const { return menu_bar_; }
  MainDispatcher& dispatcher() { return dispatcher_; }
  const AppContext& context() const { return context_; }

  // The main window as the calling window of the page's requests; its
  // native handle is the web view.
  std::shared_ptr<WebviewWindow> main_webview_window();

  // The web view's visible area in device pixels, or why not; main thread,
  // answers on main.
  void snapshot_pixels(PixelsDone done);

  // Ends the loop the way closing the window does: the exit event first.
  void take_exit_path();
  // The exit event alone, once per process, for an exit that does not wait
  // for the window to close.
  void run_exit_event();

  // Called by GTK and WebKit signal handlers (main thread).
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_load_started();
  void on_web_process_ended(WebKitWebProcessTerminationReason reason);
  void on_context_menu(WebKitContextMenu* menu);
  void serve_asset_request(WebKitURISchemeRequest* request);
  void serve_korv_request(WebKitURISchemeRequest* request);
  // A command from the page: the POST of its message to the command address.
  void serve_command_request(WebKitURISchemeRequest* request);
  void on_window_destroyed();
  // An address that would open a new window or view.
  void hand_to_opener(std::string_view uri);

 private:
  class Handle;

  GtkShell(AppContext context, Options options);
  void create_window();
  void create_web_view();
  GtkWidget* build_menu_bar();
  void rotate_token();
  bool sent_by_the_page(std::string_view token) const;
  bool on_page_origin(std::string_view uri) const;
  void answer_scheme_request(WebKitURISchemeRequest* request, SchemeAnswer answer);

  struct EventBatch;
  void send_events(EventBatch& batch);

  AppContext context_;
  Options options_;
  std::shared_ptr<GlibFolders> folders_ = std::make_shared<GlibFolders>();
  MainDispatcher& dispatcher_ = process_dispatcher();
  // Work posted from other threads reads it on the main thread before it
  // touches the shell: empty once the shell is gone.
  std::shared_ptr<GtkShell*> alive_ = std::make_shared<GtkShell*>(this);
  // Events emitted while their send is still the last task posted join it,
  // so a burst reaches the page in one call and nothing posted in between
  // is overtaken.
  std::mutex events_mutex_;
  std::shared_ptr<EventBatch> open_events_;
  ShellHooks hooks_;
  std::shared_ptr<DesktopServices> desktop_;
  mutable std::mutex responder_mutex_;
  std::shared_ptr<const KorvResponder> korv_responder_;
  // The current and the previous per-load token: a page whose script was
  // injected just before a rotation still reaches us.
  std::array<std::string, 2> tokens_;
  bool exiting_ = false;
  bool owns_main_context_ = false;

  GtkWindow* window_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::shared_ptr<WebviewWindow> main_webview_;
};

// The dialogs, opener and process control of a real desktop.
std::shared_ptr<DesktopServices> make_gtk_desktop(GtkShell& shell);

// "csv" → "*.[cC][sS][vV]": GTK 3 patterns match case-sensitively.
std::string case_insensitive_glob(std::string_view extension);

}  // namespace korv::platform
