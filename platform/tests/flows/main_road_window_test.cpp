// The main road in the real window, driven as a user drives it: the steps
// of ui/tests/flows/main-road.json, every press and key through XTest at
// the element's centre, every file dialog the shell's own GTK chooser,
// answered by selecting the path (or setting the name) and accepting.
// Scripts in the page only find elements, read state and wait. Each step
// leaves test-artifacts/ui/main-road-NN-<step>.png.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/commands/project/user_settings.hpp"
#include "platform/tests/flows/road_fixture.hpp"
#include "platform/tests/ui_window/real_input.hpp"
#include "platform/tests/ui_window/ui_window_driver.hpp"
#include "platform/tests/window/window_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using std::chrono::milliseconds;

const std::filesystem::path kFlows = std::filesystem::path(KORV_SOURCE_DIR) / "ui/tests/flows";

json::Value read_table(std::string_view name) {
  auto parsed = json::parse(read_file(kFlows / name));
  return parsed ? *parsed : json::Value();
}

// 0xRRGGBB of "#rrggbb".
std::uint32_t colour_of(const std::string& hex) { return static_cast<std::uint32_t>(std::stoul(hex.substr(1), nullptr, 16)); }

bool near_colour(std::uint32_t pixel, std::uint32_t colour, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>((pixel >> shift) & 0xff), b = static_cast<int>((colour >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node != nullptr; node = node->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(node->data) && gtk_widget_get_visible(GTK_WIDGET(node->data))) {
      found = GTK_FILE_CHOOSER(node->data);
    }
  }
  g_list_free(windows);
  return found;
}

std::vector<std::string> chosen_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* node = list; node != nullptr; node = node->next) names.emplace_back(static_cast<const char*>(node->data));
  g_slist_free_full(list, g_free);
  return names;
}

// One run of a flow table in the window; `run` answers an empty text when
// the step did what it says, else what went wrong.
class RoadDriver {
 public:
  // A found layer's id and row count, by the name a step gave it.
  using FoundLayers = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

  RoadDriver(UiWindow& window, json::Value table, std::map<std::string, std::string> paths, FoundLayers layers = {})
      : window_(window), input_(window), table_(std::move(table)), paths_(std::move(paths)), layers_(std::move(layers)),
        page_source_(read_file(kFlows / "flow_page.js")) {}

  const FoundLayers& layers() const { return layers_; }

  bool ready() const { return input_.available(); }

  std::string run(const json::Value& step) {
    const milliseconds timeout(step.contains("wait") && step["wait"].contains("timeoutMs")
                                   ? step["wait"]["timeoutMs"].get<int>()
                                   : 20000);
    if (step.contains("click")) return click(resolve_all(step["click"]));
    if (step.contains("type")) return type(step["type"]);
    if (step.contains("dialog")) return answer_dialog(step["dialog"]);
    if (step.contains("wait")) {
      return window_.wait_for(page_call("holds", resolve_all(step["wait"])), timeout) ? "" : "the page never showed it";
    }
    if (step.contains("layer")) return find_layer(step["layer"]);
    if (step.contains("pixels")) return count_pixels(step["pixels"]);
    if (step.contains("file")) return check_file(step["file"]);
    if (step.contains("clipboard")) return check_clipboard(step["clipboard"]);
    return "unknown step";
  }

 private:
  std::string page_call(std::string_view member, const json::Value& argument) const {
    return "(" + page_source_ + ")." + std::string(member) + "(" + json::to_text(argument) + ")";
  }

  json::Value ask_page(std::string_view member, const json::Value& argument) {
    const json::Value answer = window_.eval("return " + page_call(member, argument) + ";");
    return answer.contains("v") ? answer["v"] : json::Value();
  }

  // {project}, {fixture}, {export}, {token}, a found layer's {name} (its id) and
  // {name.rows} (its row count).
  std::string resolve(std::string text) const {
    static const std::regex placeholder(R"(\{(\w+)(\.rows)?\})");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
    std::size_t last = 0;
    for (auto match = begin; match != std::sregex_iterator(); ++match) {
      out += text.substr(last, static_cast<std::size_t>(match->position()) - last);
      const std::string name = (*match)[1];
      if (const auto path = paths_.find(name); path != paths_.end()) {
        out += path->second;
      } else if (const auto layer = layers_.find(name); layer != layers_.end()) {
        out += std::to_string((*match)[2].matched ? layer->second.second : layer->second.first);
      } else {
        out += match->str();
      }
      last = static_cast<std::size_t>(match->position() + match->length());
    }
    return out + text.substr(last);
  }

  json::Value resolve_all(json::Value value) const {
    if (value.is_string()) return resolve(value.get<std::string>());
    if (value.is_array() || value.is_object()) {
      for (auto& member : value) member = resolve_all(member);
    }
    return value;
  }

  // Waits until a user could press the element (a label, or {selector}
  // where it has none), then presses it.
  std::string click(const json::Value& target) {
    const std::string name = target.is_string() ? target.get<std::string>() : json::to_text(target);
    if (!spin_until([&] { return ask_page("pressPoint", target).is_array(); }, milliseconds(20000))) {
      return name + " was never shown uncovered and enabled";
    }
    const bool pressed =
        target.is_string() ? input_.click(name) : input_.click_at_selector(target["selector"].get<std::string>());
    return pressed ? "" : "the press did not reach " + name;
  }

  std::string type(const json::Value& spec) {
    const std::string into = spec["into"].get<std::string>();
    const std::string text = resolve(spec["text"].get<std::string>());
    if (std::string failed = click(json::Value(into)); !failed.empty()) return failed;
    if (!input_.press_key("a", {.control = true}) || !input_.type_text(text)) return "the keys did not reach " + into;
    return window_.wait_for(page_call("holds", json::Value{{"label", into}, {"value", text}}))
               ? ""
               : into + " does not hold what was typed";
  }

  std::string answer_dialog(const json::Value& spec) {
    GtkFileChooser* chooser = nullptr;
    if (!spin_until([&] { return (chooser = shown_chooser()) != nullptr; }, milliseconds(20000))) {
      return "no file dialog opened";
    }
    const std::string kind = spec["kind"].get<std::string>();
    const std::filesystem::path path = resolve(spec["path"].get<std::string>());
    const GtkFileChooserAction expected = kind == "folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : kind == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    if (gtk_file_chooser_get_action(chooser) != expected) return "the dialog is not a " + kind + " dialog";
    const std::vector<std::string> wanted{path.string()};
    const bool chosen = spin_until([&] {
      if (kind == "save") {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      } else {
        gtk_file_chooser_select_filename(chooser, path.c_str());
      }
      return chosen_names(chooser) == wanted;
    });
    if (!chosen) return "the dialog never took " + path.string();
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return spin_until([] { return shown_chooser() == nullptr; }) ? "" : "the dialog did not close";
  }

  std::string find_layer(const json::Value& raw) {
    const json::Value spec = resolve_all(raw);
    const milliseconds timeout(spec.contains("timeoutMs") ? spec["timeoutMs"].get<int>() : 20000);
    json::Value found;
    const bool listed = spin_until([&] {
      found = ask_page("layer", spec);
      if (!found.is_object()) return false;
      if (spec.contains("rows")) return found["rowsText"] == spec["rows"];
      return found["rows"].get<std::int64_t>() > spec["rowsAbove"].get<std::int64_t>();
    }, timeout);
    if (!listed) return "the panel never listed " + json::to_text(spec) + " (last seen " + json::to_text(found) + ")";
    layers_[spec["as"].get<std::string>()] = {found["id"].get<std::int64_t>(), found["rows"].get<std::int64_t>()};
    return "";
  }

  // Pixels of the pane, outside its controls, within the palette's
  // tolerance of one of its stops; none while the pane is not shown.
  std::optional<std::size_t> matching_pixels(const json::Value& spec) {
    const json::Value boxes = ask_page("paneBoxes", spec["label"]);
    const auto shot = window_.snapshot();
    if (!boxes.is_object() || !shot) return std::nullopt;
    const json::Value& palette = table_[spec["colours"].get<std::string>()];
    std::vector<std::uint32_t> stops;
    for (const auto& stop : palette["stops"]) stops.push_back(colour_of(stop.get<std::string>()));
    const int tolerance = palette["tolerance"].get<int>();
    const auto& pane = boxes["pane"];
    const auto covered = [&](int x, int y) {
      return std::any_of(boxes["covers"].begin(), boxes["covers"].end(), [&](const json::Value& box) {
        return x >= box[0].get<int>() && x < box[2].get<int>() && y >= box[1].get<int>() && y < box[3].get<int>();
      });
    };
    std::size_t count = 0;
    for (int y = std::max(0, pane[1].get<int>()); y < std::min(shot->height, pane[3].get<int>()); ++y) {
      for (int x = std::max(0, pane[0].get<int>()); x < std::min(shot->width, pane[2].get<int>()); ++x) {
        const std::uint32_t pixel = shot->rgb(x, y);
        if (std::any_of(stops.begin(), stops.end(), [&](std::uint32_t stop) { return near_colour(pixel, stop, tolerance); }) &&
            !covered(x, y)) {
          ++count;
        }
      }
    }
    return count;
  }

  // The web view shows a frame of the map's canvas a while after the map
  // drew it, so a lower bound is waited for; an upper bound is read once.
  std::string count_pixels(const json::Value& spec) {
    std::optional<std::size_t> count;
    if (spec.contains("atMost")) {
      count = matching_pixels(spec);
      if (!count) return "the pane is not shown";
      return *count <= spec["atMost"].get<std::size_t>() ? "" : std::to_string(*count) + " pixels of the colours";
    }
    const milliseconds timeout(spec.contains("timeoutMs") ? spec["timeoutMs"].get<int>() : 20000);
    const bool enough = spin_until([&] {
      ask_page("repaint", spec["label"]);
      count = matching_pixels(spec);
      return count && *count >= spec["atLeast"].get<std::size_t>();
    }, timeout);
    return enough ? "" : "only " + std::to_string(count.value_or(0)) + " pixels of the colours";
  }

  std::string check_file(const json::Value& spec) {
    std::ifstream file(resolve(spec["path"].get<std::string>()));
    std::string first;
    if (!std::getline(file, first)) return "the file is missing or empty";
    if (first != spec["firstLine"].get<std::string>()) return "the first line is " + first;
    std::int64_t lines = 0;
    for (std::string line; std::getline(file, line);) lines += line.empty() ? 0 : 1;
    const std::int64_t expected = std::stoll(resolve(spec["linesAfter"].get<std::string>()));
    return lines == expected ? "" : std::to_string(lines) + " lines follow, not " + std::to_string(expected);
  }

  // The desktop's clipboard holds exactly the MCP client snippet of the
  // running server, and that carries the token the settings hold.
  std::string check_clipboard(const json::Value& raw) {
    const json::Value spec = resolve_all(raw);
    const std::string expected = mcp_client_snippet(window_);
    if (expected.empty()) return "the MCP server did not report its status";
    const std::string token = spec["token"].get<std::string>();
    if (expected.find("\"Bearer " + token + "\"") == std::string::npos) return "the server's token is not " + token;
    std::string copied;
    if (!spin_until([&] { return (copied = clipboard_text()) == expected; })) return "the clipboard holds " + copied;
    return "";
  }

  UiWindow& window_;
  RealInput input_;
  json::Value table_;
  std::map<std::string, std::string> paths_;
  FoundLayers layers_;
  std::string page_source_;
};

// A fresh application-data folder, as on a new user's machine; the MCP
// server takes a free port.
std::string road_token() { return "main-road-" + std::to_string(getpid()); }

void start_fresh_data_home(const std::filesystem::path& data_home) {
  const auto app_data = data_home / "com.ostrel.korvel";
  std::filesystem::create_directories(app_data);
  write_file(app_data / "mcp.json", R"({"enabled":true,"port":0,"token":")" + road_token() + "\"}");
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
}

std::string two_places(std::size_t number) { return (number < 10 ? "0" : "") + std::to_string(number); }

// One run for the suite: the road, then what follows it in the same run.
class MainRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    table = new json::Value(read_table("main-road.json"));
    data_home = new TempDir();
    folders = new TempDir();
    start_fresh_data_home(data_home->path());
    std::filesystem::create_directories(*folders / "project");
    proxy = new RefusingProxy();
  }
  static void TearDownTestSuite() {
    driver.reset();
    window.reset();
    delete proxy;
    delete folders;
    delete data_home;
    delete table;
  }

  static bool open_window(RoadDriver::FoundLayers layers = {}) {
    window = UiWindow::open(*proxy, {.real_desktop = true});
    if (window == nullptr) return false;
    gtk_window_resize(window->shell().window(), (*table)["window"]["width"].get<int>(),
                      (*table)["window"]["height"].get<int>());
    driver = std::make_unique<RoadDriver>(*window, *table,
                                          std::map<std::string, std::string>{
                                              {"project", (*folders / "project").string()},
                                              {"fixture", (*folders / "survey.csv").string()},
                                              {"export", (*folders / "leaks.csv").string()},
                                              {"token", road_token()}},
                                          std::move(layers));
    return driver->ready();
  }

  // As a user closes the window: the app leaves through its exit path;
  // then a new shell starts on the same data folder.
  static bool restart() {
    gtk_window_close(window->shell().window());
    if (!spin_until([] { return window->shell().window() == nullptr; })) return false;
    RoadDriver::FoundLayers layers = driver->layers();
    driver.reset();
    window.reset();
    return open_window(std::move(layers));
  }

  // Runs the table's steps under `list`, a screenshot after each.
  static void run_steps(const char* list, const char* prefix) {
    const auto& steps = (*table)[list];
    ASSERT_TRUE(steps.is_array()) << list;
    for (std::size_t index = 0; index < steps.size(); ++index) {
      const std::string id = steps[index]["id"].get<std::string>();
      const std::string failure = steps[index].contains("restart") ? (restart() ? "" : "the window did not start again")
                                                                   : driver->run(steps[index]);
      if (window != nullptr) window->snapshot(std::string(prefix) + two_places(index + 1) + "-" + id);
      ASSERT_EQ(failure, "") << list << " step " << index + 1 << " (" << id << ")";
    }
  }

  static json::Value* table;
  static TempDir* data_home;
  static TempDir* folders;
  static RefusingProxy* proxy;
  static std::unique_ptr<UiWindow> window;
  static std::unique_ptr<RoadDriver> driver;
  static bool road_done;
};

json::Value* MainRoad::table = nullptr;
TempDir* MainRoad::data_home = nullptr;
TempDir* MainRoad::folders = nullptr;
RefusingProxy* MainRoad::proxy = nullptr;
std::unique_ptr<UiWindow> MainRoad::window;
std::unique_ptr<RoadDriver> MainRoad::driver;
bool MainRoad::road_done = false;

TEST_F(MainRoad, RunsEndToEndInTheRealWindow) {
  ASSERT_TRUE(table->contains("steps")) << "main-road.json did not parse";
  write_road_fixture((*table)["fixture"], *folders / "survey.csv");
  // The Chromium twin checks the same digest of its own fixture.
  EXPECT_EQ(hash_text(fnv1a_64(read_file(*folders / "survey.csv"))), (*table)["fixture"]["fnv1a64"].get<std::string>());
  ASSERT_TRUE(open_window()) << "the window did not open on the entry page, or the display has no XTest";
  run_steps("steps", "main-road-");
  road_done = !HasFailure();

  // Only the basemap servers were asked for, and the proxy refused them.
  for (const std::string& request : proxy->requests()) {
    if (request.find("127.0.0.1") != std::string::npos) continue;
    EXPECT_TRUE(request.find("tile.openstreetmap.org") != std::string::npos || request.find("google.com") != std::string::npos)
        << request;
  }
}

// The same run, continued: the 3D overlay draws the points, the MCP
// window copies its snippet to the desktop's clipboard, a support request
// fails without a network and is declined; then a restart finds what the
// road left.
TEST_F(MainRoad, AfterTheRoadARestartKeepsTheProject) {
  if (!road_done) GTEST_SKIP() << "the road did not reach its end";
  run_steps("afterRoadInTheWindow", "main-road-after-");
}

}  // namespace
}  // namespace korv::testing

int main(int argc, char** argv) { return korv::testing::run_window_tests(argc, argv); }
