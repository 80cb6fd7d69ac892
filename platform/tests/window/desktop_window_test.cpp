// The real dialogs and the file-manager call of the GTK desktop, on the
// virtual display and the test's own session bus.

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_app.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/tests/window/window_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using platform::GtkShell;

// Drives real GTK file choosers and a D-Bus call from the test thread, polling with spin_until
// until the awaited effect is visible. The dialog tests show a request, look up the chooser among
// the toplevel windows, inspect or select in it, then send a response and read the result the
// callback stored. The last test registers its own file manager on the session bus before asking
// the desktop to reveal an item. The lookup takes visible choosers only, keeps the last match if
// there are several, and gives null if there is none.
GtkDialog* open_file_chooser() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node != nullptr; node = node->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(node->data) && gtk_widget_get_visible(GTK_WIDGET(node->data))) {
      found = GTK_DIALOG(node->data);
    }
  }
  // Frees only the list cells; the windows still belong to GTK.
  g_list_free(windows);
  return found;
}

// Runs the filter without a real file. `contains` tells GTK which fields are filled in, so a rule
// that needs another field, such as a MIME type, does not match here.
bool filter_takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

class DialogFixture : public ::testing::Test {
 protected:
  DialogFixture() : shell(GtkShell::create(*build_app_context({}), GtkShell::Options{.fatal_dialog = false})) {}

  // Shows the dialog and waits for its window.
  GtkDialog* show(DialogRequest request) {
    // The callback writes into the fixture, so the answer arrives in `result` later, while
    // answer() is spinning.
    shell->desktop()->show_dialog(std::move(request), [this](DialogResult chosen) { result = std::move(chosen); });
    GtkDialog* dialog = nullptr;
    // Assigns on every poll, so `dialog` stays null if no chooser turns up; the tests assert on
    // that before using it.
    spin_until([&] { return (dialog = open_file_chooser()) != nullptr; });
    return dialog;
  }

  // Selects `path` once the folder has loaded.
  void choose(GtkDialog* dialog, const std::filesystem::path& path) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    spin_until([&] {
      // A selection made before the folder has loaded may not stick, so it is repeated on each
      // poll until the chooser reports a selected file.
      gtk_file_chooser_select_filename(chooser, path.c_str());
      GSList* selected = gtk_file_chooser_get_filenames(chooser);
      const bool ready = selected != nullptr;
      // The chooser hands over both the list and its strings, so every poll has to free both.
      g_slist_free_full(selected, g_free);
      return ready;
    });
  }

  DialogResult answer(GtkDialog* dialog, int response) {
    gtk_dialog_response(dialog, response);
    spin_until([&] { return result.has_value(); });
    // Turns a missing answer into an error result, so a test fails with a message instead of
    // reading an empty optional.
    return result.value_or(std::unexpected(std::string("no answer")));
  }

  TempDir folder;
  std::shared_ptr<GtkShell> shell;
  // Empty until the dialog answers. GoogleTest builds a new fixture for each test, so no answer
  // carries over.
  std::optional<DialogResult> result;
};

TEST_F(DialogFixture, OpenFiltersIgnoreCaseAndAnswerThePath) {
  write_file(folder.path() / "Survey.CSV", "a\n");
  GtkDialog* dialog = show(DialogRequest{.title = "Choose a survey",
                                         .default_path = folder.path().string(),
                                         .filters = {{"CSV files", {"csv"}}}});
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a survey");
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "CSV files");
  // The request lists "csv" in lower case, so this upper-case extension matches only if case is
  // ignored.
  EXPECT_TRUE(filter_takes(filter, "Survey.CSV"));
  EXPECT_TRUE(filter_takes(filter, "b.csv"));
  EXPECT_FALSE(filter_takes(filter, "c.txt"));
  // The filters themselves stay with the chooser; only the list is freed.
  g_slist_free(filters);

  choose(dialog, folder.path() / "Survey.CSV");
  auto chosen = answer(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, std::vector<std::string>{(folder.path() / "Survey.CSV").string()});
}

TEST_F(DialogFixture, SaveConfirmsOverwritesAndCancelAnswersNothing) {
  // layer.kml is never created: the last part of the path should become the suggested name.
  GtkDialog* dialog = show(DialogRequest{.kind = DialogRequest::Kind::Save,
                                         .default_path = (folder.path() / "layer.kml").string()});
  ASSERT_NE(dialog, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "layer.kml");
  g_free(name);
  auto cancelled = answer(dialog, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(cancelled.has_value());
  // Cancelling is a success with an empty list, not an error.
  EXPECT_TRUE(cancelled->empty());
}

TEST_F(DialogFixture, ANameThatIsNotUtf8IsRefusedClearly) {
  // The bytes 0xff and 0xfe never occur in UTF-8, yet a Linux file name may hold them.
  const std::filesystem::path odd = folder.path() / std::string("\xff\xfe.csv");
  write_file(odd, "a\n");
  GtkDialog* dialog = show(DialogRequest{.default_path = folder.path().string()});
  ASSERT_NE(dialog, nullptr);
  choose(dialog, odd);
  auto chosen = answer(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_TRUE(chosen.error().starts_with("the chosen file name is not valid UTF-8: ")) << chosen.error();
}

// A file manager on the test's session bus that records what it was shown.
class FakeFileManager {
 public:
  FakeFileManager() {
    static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.FileManager1">
      <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    </interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds ShowItems behind it. Calls are dispatched in this thread's main context, so `shown`
    // needs no lock.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer self) {
                                            static_cast<FakeFileManager*>(self)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    // Ownership is granted through the main loop; waiting here means the name is held before a
    // test makes its call.
    spin_until([this] { return owned_; });
  }
  ~FakeFileManager() {
    g_bus_unown_name(owner_);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  std::vector<std::string> shown;

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer self) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" allocates an iterator that must be freed, while "&s" borrows its text from the message.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown.emplace_back(uri);
    g_variant_iter_free(uris);
    // ShowItems has no output arguments, so null sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  bool owned_ = false;
};

TEST(Reveal, AsksTheFileManagerToShowTheItem) {
  FakeFileManager file_manager;
  auto shell = GtkShell::create(*build_app_context({}), GtkShell::Options{.fatal_dialog = false});
  auto desktop = shell->desktop();
  // The command runs on a worker while main serves the bus.
  auto revealed = std::async(std::launch::async, [&] { return desktop->reveal_item("/tmp/exports/report 1.zip"); });
  // A zero timeout only polls the future; blocking on it would stop this thread from dispatching
  // the ShowItems call.
  ASSERT_TRUE(spin_until([&] { return revealed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(revealed.get().has_value());
  // The path becomes a file URI: the space in "report 1.zip" turns into %20 and the slashes stay.
  EXPECT_EQ(file_manager.shown, std::vector<std::string>{"file:///tmp/exports/report%201.zip"});
}

}  // namespace
}  // namespace korv::testing
