/*
 * Builds and runs the GTK 3 window that holds the page's web view, and ends the main loop when
 * that window goes. run() calls start(), which makes the window, runs the set-up hook, sends the
 * Ready event and loads the page; gtk_main() then runs until on_window_destroyed() quits it. Quit,
 * SIGTERM and SIGINT go through take_exit_path() and so reach the same handler as closing the
 * window. Widgets belong to the thread that owns the default main context, so a pixel capture is
 * posted there through the dispatcher and checks alive_ before it uses the shell.
 */
#include "platform/gtk_shell.hpp"

#include <cairo.h>
#include <glib-unix.h>

#include <iostream>

#include "core/log.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/main_thread.hpp"

namespace korv::platform {

namespace {

constexpr std::string_view kLogTarget = log::target::shell;

// Our own window icon: a 16×16 teal disc with a light plume stroke.
GdkPixbuf* window_icon() {
  // A centre at 8 with a radius of 7.5 makes the disc span 0.5 to 15.5, half a pixel inside each
  // edge. The pixbuf has its own copy of the pixels, so the surface can go first; the caller must
  // unref the pixbuf.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.05, 0.45, 0.45);
  cairo_arc(cr, 8, 8, 7.5, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.9, 0.97, 0.95);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, 4, 12);
  cairo_curve_to(cr, 6, 6, 10, 10, 12, 4);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, 16, 16);
  cairo_surface_destroy(surface);
  return icon;
}

// The swapped connection passes data as the action's first argument, so GTK calls such as
// gtk_window_iconify serve as handlers directly. A null action leaves the item with nothing
// connected. An underscore in the label marks the access key.
GtkWidget* menu_item(GtkWidget* menu, const char* label, GCallback action, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  if (action != nullptr) g_signal_connect_swapped(item, "activate", action, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

GtkWidget* submenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void toggle_fullscreen(GtkWindow* window) {
  KORV_ASSERT_MAIN_THREAD();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // Before the window is realized there is no GdkWindow to ask, so it counts as not full screen
  // and the toggle asks for full screen.
  const bool full = gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
  if (full) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

void quit_chosen(GtkShell* shell) { shell->take_exit_path(); }

// GLib runs this from the main loop, not inside the signal handler itself, so GTK calls are
// allowed here. G_SOURCE_CONTINUE keeps the source in place for a later signal.
gboolean end_on_signal(gpointer shell) {
  static_cast<GtkShell*>(shell)->take_exit_path();
  return G_SOURCE_CONTINUE;
}

void destroyed(GtkWidget*, gpointer shell) { static_cast<GtkShell*>(shell)->on_window_destroyed(); }

}  // namespace

// What set-up sees of the application: the window, the states it fills, the
// folders and the version.
class GtkShell::Handle final : public AppHandle, public AppWindow {
 public:
  explicit Handle(GtkShell& shell) : shell_(shell) {}
  AppWindow* main_window() override { return shell_.window_ != nullptr ? this : nullptr; }
  ManagedStates& states() override { return states_; }
  std::shared_ptr<Folders> folders() const override { return shell_.folders_; }
  std::string_view version() const override { return shell_.context_.version; }

  void hide_menu_bar() override {
    KORV_ASSERT_MAIN_THREAD();
    gtk_widget_hide(shell_.menu_bar_);
  }
  std::optional<std::string> title() const override {
    KORV_ASSERT_MAIN_THREAD();
    const gchar* title = gtk_window_get_title(shell_.window_);
    if (title == nullptr) return std::nullopt;
    return std::string(title);
  }
  void set_title(std::string_view title) override {
    KORV_ASSERT_MAIN_THREAD();
    gtk_window_set_title(shell_.window_, std::string(title).c_str());
  }

 private:
  GtkShell& shell_;
  ManagedStates states_;
};

// The thread that makes the shell is its main thread: it owns the default
// main context from here on, before any loop runs, so that set-up and the
// tests' own iterations count as main-thread work.
GtkShell::GtkShell(AppContext context, Options options) : context_(std::move(context)), options_(options) {
  // Acquire fails if another thread already owns the context; the flag then keeps the destructor
  // from releasing what this shell never took.
  owns_main_context_ = g_main_context_acquire(g_main_context_default()) != FALSE;
}

std::shared_ptr<GtkShell> GtkShell::create(AppContext context, Options options) {
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(context), options), [](GtkShell* shell) {
    // A release on the main thread deletes at once; from another thread the raw pointer joins the
    // dispatcher's queue, so the destructor runs later, behind tasks already posted.
    if (g_main_context_is_owner(g_main_context_default())) {
      delete shell;
    } else {
      process_dispatcher().post([shell] { delete shell; });
    }
  });
}

GtkShell::~GtkShell() {
  KORV_ASSERT_MAIN_THREAD();
  // Goes first, so a capture task still queued finds alive_ empty and leaves the shell alone.
  alive_.reset();
  if (window_ != nullptr) {
    // Destroying the window with the handler still connected would call on_window_destroyed() from
    // the destructor, sending the exit event and quitting a running loop.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_manager_ != nullptr) g_object_unref(content_manager_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (owns_main_context_) g_main_context_release(g_main_context_default());
}

void GtkShell::set_desktop(std::shared_ptr<DesktopServices> desktop) { desktop_ = std::move(desktop); }

std::shared_ptr<DesktopServices> GtkShell::desktop() {
  if (!desktop_) desktop_ = make_gtk_desktop(*this);
  return desktop_;
}

void GtkShell::set_korv_responder(KorvResponder responder) {
  auto shared = std::make_shared<const KorvResponder>(std::move(responder));
  // The lock covers just the pointer change. Whoever holds a copy of the old pointer keeps that
  // responder alive until done with it.
  std::lock_guard lock(responder_mutex_);
  korv_responder_ = std::move(shared);
}

GtkWidget* GtkShell::build_menu_bar() {
  KORV_ASSERT_MAIN_THREAD();
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app_menu = submenu(bar, "Korvel");
  menu_item(app_menu, "_About", nullptr, nullptr);
  separator(app_menu);
  // Hiding the only window with no tray would strand it: hide iconifies.
  menu_item(app_menu, "_Hide", G_CALLBACK(gtk_window_iconify), window_);
  menu_item(app_menu, "Hide _Others", nullptr, nullptr);
  menu_item(app_menu, "Show _All", nullptr, nullptr);
  separator(app_menu);
  menu_item(app_menu, "_Quit", G_CALLBACK(quit_chosen), this);
  menu_item(submenu(bar, "File"), "_Close", G_CALLBACK(gtk_window_close), window_);
  menu_item(submenu(bar, "View"), "Toggle _Full Screen", G_CALLBACK(toggle_fullscreen), window_);
  GtkWidget* window_menu = submenu(bar, "Window");
  menu_item(window_menu, "Mi_nimize", G_CALLBACK(gtk_window_iconify), window_);
  menu_item(window_menu, "Ma_ximize", G_CALLBACK(gtk_window_maximize), window_);
  return bar;
}

void GtkShell::create_window() {
  KORV_ASSERT_MAIN_THREAD();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), context_.window.label.c_str());
  gtk_window_set_title(window_, context_.window.title.c_str());
  gtk_window_set_default_size(window_, context_.window.width, context_.window.height);
  GdkGeometry limits{};
  limits.min_width = context_.window.min_width;
  limits.min_height = context_.window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  g_signal_connect(window_, "destroy", G_CALLBACK(destroyed), this);

  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The menu items take window_ as their signal data, so the window must exist before the bar is
  // built.
  menu_bar_ = build_menu_bar();
  // Attached but never shown by show_all; set-up hides it for good.
  gtk_widget_set_no_show_all(menu_bar_, TRUE);
  gtk_box_pack_start(GTK_BOX(layout), menu_bar_, FALSE, FALSE, 0);
  create_web_view();
  gtk_box_pack_start(GTK_BOX(layout), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), layout);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

bool GtkShell::start(ShellHooks hooks) {
  KORV_ASSERT_MAIN_THREAD();
  hooks_ = std::move(hooks);
  g_set_prgname("korvel");
  create_window();
  // Lives only until start() returns, its states included, so set-up must not keep a pointer or
  // reference to it.
  Handle handle(*this);
  if (hooks_.setup) {
    auto done = hooks_.setup(handle);
    if (!done) return false;
  }
  if (hooks_.run_event) hooks_.run_event(RunEvent::Ready);
  rotate_token();
  webkit_web_view_load_uri(web_view_, context_.page_url.c_str());
  return true;
}

int GtkShell::run(ShellHooks hooks) {
  KORV_ASSERT_MAIN_THREAD();
  if (!start(std::move(hooks))) return EXIT_FAILURE;
  // A session ending or Ctrl+C closes the window like the user would.
  for (int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, end_on_signal, this);
  gtk_main();
  return EXIT_SUCCESS;
}

void GtkShell::take_exit_path() {
  KORV_ASSERT_MAIN_THREAD();
  if (window_ != nullptr) {
    // This only asks for the close: GTK sends the delete event from the loop, and its default
    // handling destroys the window, which leads to on_window_destroyed().
    gtk_window_close(window_);
  } else {
    on_window_destroyed();
  }
}

void GtkShell::run_exit_event() {
  KORV_ASSERT_MAIN_THREAD();
  if (exiting_) return;
  // Set before the hook runs, so a hook that comes back here returns at once instead of sending
  // Exit twice.
  exiting_ = true;
  if (hooks_.run_event) hooks_.run_event(RunEvent::Exit);
}

void GtkShell::on_window_destroyed() {
  KORV_ASSERT_MAIN_THREAD();
  // Cleared before the exit event, so its hook and later captures see null instead of destroyed
  // widgets.
  window_ = nullptr;
  web_view_ = nullptr;
  run_exit_event();
  // The level is zero when no gtk_main() runs, as when tests drive the context after start();
  // gtk_main_quit() needs a running loop.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::show_fatal(std::string_view message) {
  log::error(kLogTarget, "{}", message);
  KORV_ASSERT_MAIN_THREAD();
  if (!options_.fatal_dialog || gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Korvel cannot start");
  // The message goes in as the argument of %s, so a percent sign in it is shown as it stands.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(message).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

namespace {

// ok is true only in the refusals of pixels_of(), where WebKit did hand over a surface.
PixelCapture no_pixels(CaptureFailure reason, bool ok = false) { return std::unexpected(CaptureFailed{reason, ok}); }

// A copy of the surface's pixels, which WebKit frees after the callback.
PixelCapture pixels_of(cairo_surface_t* surface) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return no_pixels(CaptureFailure::NoPixels, true);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return no_pixels(CaptureFailure::NoPixels, true);
  // Cairo must finish pending drawing before the bytes are read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  WindowPixels pixels{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                      cairo_image_surface_get_stride(surface), {}};
  if (data == nullptr || pixels.width <= 0 || pixels.height <= 0) return no_pixels(CaptureFailure::NoPixels, true);
  // Whole rows are copied, padding included, so a reader must step from row to row by stride, not
  // by width: a height of 50 with a stride of 400 gives 20000 bytes.
  pixels.bytes.assign(data, data + static_cast<std::size_t>(pixels.stride) * static_cast<std::size_t>(pixels.height));
  return pixels;
}

// The main window as the page's requests see it; its handle reaches the
// shell only while the shell lives. The shell outlives the bus, which waits
// for its running commands, so a capture's brief hold never ends the shell
// off the main thread.
class MainWebview final : public WebviewWindow, public NativeWindow, public std::enable_shared_from_this<MainWebview> {
 public:
  explicit MainWebview(std::weak_ptr<GtkShell> shell) : shell_(std::move(shell)) {}

  std::shared_ptr<NativeWindow> native_handle() override {
    if (shell_.expired()) return nullptr;
    return shared_from_this();
  }

  void capture_window_pixels(PixelsDone done) override {
    if (auto shell = shell_.lock()) {
      shell->capture_window_pixels(std::move(done));
    } else {
      done(no_pixels(CaptureFailure::NoHandle));
    }
  }

 private:
  std::weak_ptr<GtkShell> shell_;
};

}  // namespace

std::shared_ptr<WebviewWindow> GtkShell::main_webview_window() {
  // The shell keeps this object, which refers back weakly; a strong pointer would form a cycle and
  // the shell would never end.
  if (!main_webview_) main_webview_ = std::make_shared<MainWebview>(weak_from_this());
  return main_webview_;
}

void GtkShell::snapshot_pixels(PixelsDone done) {
  KORV_ASSERT_MAIN_THREAD();
  if (web_view_ == nullptr) return done(no_pixels(CaptureFailure::NoHandle));
  GtkWidget* view = GTK_WIDGET(web_view_);
  if (!gtk_widget_get_realized(view)) return done(no_pixels(CaptureFailure::NoClientRect));
  GdkWindow* toplevel = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  const bool iconified = toplevel != nullptr && (gdk_window_get_state(toplevel) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (iconified || gtk_widget_get_allocated_width(view) <= 0 || gtk_widget_get_allocated_height(view) <= 0) {
    return done(no_pixels(CaptureFailure::ZeroClientArea));
  }
  if (gtk_widget_get_window(view) == nullptr) return done(no_pixels(CaptureFailure::NoDrawable));
  auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
    KORV_ASSERT_MAIN_THREAD();
    // Takes back the heap copy made for the snapshot call below, so it is freed on both the
    // failure and the success path.
    std::unique_ptr<PixelsDone> done(static_cast<PixelsDone*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
      // The capture's own warning says the picture is missing.
      if (error != nullptr) g_error_free(error);
      (*done)(no_pixels(CaptureFailure::NoPixels));
      return;
    }
    PixelCapture pixels = pixels_of(surface);
    cairo_surface_destroy(surface);
    (*done)(std::move(pixels));
  };
  webkit_web_view_get_snapshot(web_view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               finished, new PixelsDone(std::move(done)));
}

void GtkShell::capture_window_pixels(PixelsDone done) {
  // The task holds alive_ weakly and runs on the main thread, where the destructor also runs, so
  // the shell cannot go between the lock and the call.
  dispatcher_.post([alive = std::weak_ptr(alive_), done = std::move(done)]() mutable {
    if (auto shell = alive.lock()) (*shell)->snapshot_pixels(std::move(done));
  });
}

std::shared_ptr<WindowShell> make_desktop_shell(const AppContext& context) {
  // Must come before any widget is made. Unlike gtk_init(), it reports failure instead of ending
  // the program, which leaves room for the message and exit status here.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "cannot open a display for the window\n";
    std::exit(EXIT_FAILURE);
  }
  return GtkShell::create(context, GtkShell::Options{});
}

}  // namespace korv::platform
