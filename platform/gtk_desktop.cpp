// Dialogs, the opener and process control on a GTK desktop.

#include <gio/gio.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/main_thread.hpp"

namespace korv::platform {

namespace {

constexpr std::string_view kLogTarget = log::target::shell;

using DialogDone = std::function<void(DialogResult)>;

// Carries the callback through GTK's untyped signal data. open_chooser allocates it and
// dialog_response takes it back and deletes it.
struct PendingDialog {
  DialogDone done;
};

// Save is tested first, so the directory flag counts only when opening.
GtkFileChooserAction chooser_action(const DialogRequest& request) {
  if (request.kind == DialogRequest::Kind::Save) return GTK_FILE_CHOOSER_ACTION_SAVE;
  return request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, case_insensitive_glob(extension).c_str());
    }
    // The filter starts with a floating reference, which the chooser takes over, so nothing is
    // released here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

void place_default_path(GtkFileChooser* chooser, const DialogRequest& request) {
  if (!request.default_path) return;
  const std::filesystem::path path(*request.default_path);
  // A save path that is not an existing directory is split: /home/a/x.kml opens /home/a with x.kml
  // as the proposed name. A bare x.kml has no parent, so only the name is set.
  if (request.kind == DialogRequest::Kind::Save && !std::filesystem::is_directory(path)) {
    if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  }
}

// File names come in the file system's encoding; the page needs UTF-8.
DialogResult chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  // One name that cannot be converted refuses the whole selection. The loop still runs to its end,
  // so with several such names the last one is reported.
  std::optional<std::string> refused;
  for (GSList* node = names; node != nullptr; node = node->next) {
    const auto* name = static_cast<const gchar*>(node->data);
    gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr);
    if (utf8 == nullptr) {
      gchar* shown = g_filename_display_name(name);
      refused = fmt::format("the chosen file name is not valid UTF-8: {}", shown);
      g_free(shown);
    } else {
      paths.emplace_back(utf8);
      g_free(utf8);
    }
  }
  g_slist_free_full(names, g_free);
  if (refused) return std::unexpected(*refused);
  return paths;
}

// Ends the life of one chooser. Cancelling or closing gives an empty list, not an error, so the
// callback runs either way. The names must be read before the last line drops the reference that
// open_chooser left.
void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  KORV_ASSERT_MAIN_THREAD();
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  DialogResult result = response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog))
                                                        : DialogResult(std::vector<std::string>{});
  pending->done(std::move(result));
  g_object_unref(dialog);
}

// Splits the kernel's copy of the command line, where each argument ends in a NUL: "korv\0--x\0"
// gives "korv" (end 4, next start 5) and "--x" (end 8). Empty arguments survive as empty strings.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t end = all.find('\0'); end != std::string::npos; end = all.find('\0', start)) {
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

class GtkDesktop final : public DesktopServices {
 public:
  explicit GtkDesktop(GtkShell& shell) : shell_(shell) {}

  void show_dialog(DialogRequest request, DialogDone done) override {
    // GTK may only be used on the main thread, so the request and callback move into a posted
    // task. The task is mutable because the callback is moved out again.
    shell_.dispatcher().post([this, request = std::move(request), done = std::move(done)]() mutable {
      open_chooser(request, std::move(done));
    });
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    GError* error = nullptr;
    // The view need not end in a NUL, hence the temporary string. On failure take_message frees
    // the error.
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    return std::unexpected(take_message(error));
  }

  // Tries the file manager first and falls back to opening the parent folder, so /a/b.kml opens /a
  // without selecting the file. A relative path has no file URI and ends in the error below.
  std::expected<void, std::string> reveal_item(std::string_view path) override {
    if (show_in_file_manager(path)) return {};
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (folder_uri == nullptr) return std::unexpected(fmt::format("cannot reveal {}", path));
    auto opened = open_url(folder_uri);
    g_free(folder_uri);
    return opened;
  }

  void exit_process(int code) override {
    shell_.dispatcher().post([this, code] {
      leave_through_exit_path();
      // _exit runs no static destructors or atexit handlers, so whatever must happen at exit has
      // to be done by the call before it.
      _exit(code);
    });
  }

  void restart_process() override {
    shell_.dispatcher().post([this] {
      leave_through_exit_path();
      std::vector<std::string> arguments = own_arguments();
      // argv points into the strings of `arguments`, which must therefore stay alive and unchanged
      // until execv. The list has to end in a null pointer.
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      // execv returns only on failure. The exit event has already run by then, so the process ends
      // instead of carrying on.
      log::error(kLogTarget, "restart failed; exiting");
      _exit(EXIT_FAILURE);
    });
  }

 private:
  static std::string take_message(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return message;
  }

  // Builds and shows the chooser without waiting; the answer arrives in dialog_response. The
  // chooser's reference is deliberately kept past this function, because the native dialog is not
  // a widget that its parent window would own.
  void open_chooser(const DialogRequest& request, DialogDone done) {
    KORV_ASSERT_MAIN_THREAD();
    const char* title = request.title ? request.title->c_str() : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title, shell_.window(), chooser_action(request), nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(as_chooser, request.multiple);
    if (request.kind == DialogRequest::Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    add_filters(as_chooser, request.filters);
    place_default_path(as_chooser, request);
    auto* pending = new PendingDialog{std::move(done)};
    // Connected before the dialog is shown, and from here the handler owns `pending`.
    g_signal_connect(chooser, "response", G_CALLBACK(dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // The file manager's own "show this item" over D-Bus.
  static bool show_in_file_manager(std::string_view path) {
    gchar* uri = g_filename_to_uri(std::string(path).c_str(), nullptr, nullptr);
    if (uri == nullptr) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus != nullptr) {
      const gchar* uris[] = {uri, nullptr};
      // Blocks the calling thread for at most 3000 ms. No error is collected, since a null reply
      // is enough for reveal_item to fall back. The URI array must end in a null pointer, and the
      // variant copies its strings.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      shown = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
      g_object_unref(bus);
    }
    g_free(uri);
    return shown;
  }

  // Closing the window would only be queued; the exit event must run now.
  void leave_through_exit_path() {
    shell_.run_exit_event();
    // Neither _exit nor execv writes out stdio buffers, so unflushed output would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
  }

  GtkShell& shell_;
};

}  // namespace

// Spells out both cases of each letter because glob patterns are case-sensitive: "kml" becomes
// "*.[kK][mM][lL]" and "7z" becomes "*.7[zZ]".
std::string case_insensitive_glob(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The result keeps only a reference to the shell, so the shell must outlive it and its posted
// tasks.
std::shared_ptr<DesktopServices> make_gtk_desktop(GtkShell& shell) { return std::make_shared<GtkDesktop>(shell); }

}  // namespace korv::platform
