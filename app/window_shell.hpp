#pragma once

// What the program asks of the desktop window shell. platform/ implements
// these with GTK and WebKit; tests use fakes. Nothing here names a toolkit.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bus.hpp"
#include "app/folders.hpp"
#include "app/shell.hpp"
#include "app/window_capture.hpp"

namespace korv {

class EventListeners;

// One answer to a request of a custom URI scheme. Headers go out in this
// order; a content type is set only when given.
struct SchemeAnswer {
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> content_type;
  std::string body;
};

// Answers one `korv` request from its full address; called off the main
// thread. A failure ends the request with an error.
using KorvResponder = std::function<std::expected<SchemeAnswer, std::string>(std::string_view uri)>;

// Answers one request of the asset scheme from its path (query and fragment
// included, as the page sent them).
using AssetServer = std::function<SchemeAnswer(std::string_view request_path)>;

// The main window as set-up sees it.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual void hide_menu_bar() = 0;
  // None when the title cannot be read.
  virtual std::optional<std::string> title() const = 0;
  virtual void set_title(std::string_view title) = 0;
};

// The application being started, handed to the set-up hook.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window labelled "main", or none.
  virtual AppWindow* main_window() = 0;
  virtual ManagedStates& states() = 0;
  // Shared: set-up hands them on to the commands as a managed state.
  virtual std::shared_ptr<Folders> folders() const = 0;
  virtual std::string_view version() const = 0;
};

// A native file dialog. Filters hold extensions without the dot.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  enum class Kind { Open, Save } kind = Kind::Open;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

// The chosen paths (empty when cancelled), or why the choice is unusable.
using DialogResult = std::expected<std::vector<std::string>, std::string>;

// What the dialog, opener and process commands need from the desktop.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Shows the dialog without blocking; `done` runs once, on any thread.
  virtual void show_dialog(DialogRequest request, std::function<void(DialogResult)> done) = 0;
  // The address has passed the opener's allow-list.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> reveal_item(std::string_view path) = 0;
  // Take the exit path of the run-event handler, then end or restart.
  virtual void exit_process(int code) = 0;
  virtual void restart_process() = 0;
};

enum class RunEvent { Ready, Exit };

// Everything the shell calls back into the program.
struct ShellHooks {
  // Once, on the main thread, after the main window exists and before the
  // page loads. An error is fatal.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  // Every request from the page that passed the sender check, on main.
  std::function<void(Request)> command;
  std::function<void(RunEvent)> run_event;
  AssetServer assets;
  // Events nobody listens to are not sent to the page; a new page starts
  // with no listeners.
  std::shared_ptr<EventListeners> listeners;
};

// The shell's event side (Shell::emit_event) plus what run_app drives.
class WindowShell : public Shell {
 public:
  // Creates the window, runs set-up, loads the entry page and runs the loop
  // until the last window closes; the result is the exit status.
  virtual int run(ShellHooks hooks) = 0;
  // Any thread; replaces the previous responder.
  virtual void set_korv_responder(KorvResponder responder) = 0;
  virtual std::shared_ptr<DesktopServices> desktop() = 0;
  // A fatal start-up error, shown where a desktop user sees it.
  virtual void show_fatal(std::string_view message) = 0;
  // The main window's web view as pixels. Any thread; `done` runs once, on
  // the shell's main thread.
  virtual void capture_window_pixels(PixelsDone done) = 0;
};

}  // namespace korv
