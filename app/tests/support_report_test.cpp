/*
 * Checks the two things that go into a support report: the JSON summary of the active project's
 * layers and the picture of the app window. The summary tests fill a project store under a frozen
 * clock, move it into the application state and compare the whole JSON text, also after the
 * project is taken out, a table is dropped or the lock is poisoned. The capture tests send a fake
 * window through the command bus and compare the answer and the log lines; capture of standard
 * output has to start before the call.
 */
#include "app/commands/support/support_report.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/tests/bus_fixture.hpp"
#include "app/tests/log_testing.hpp"
#include "app/tests/png_testing.hpp"
#include "core/json.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/store_clock.hpp"
#include "storage/wind_samples.hpp"

namespace korv::testing {
namespace {

constexpr std::int64_t kCreatedMs = 1767225600000;
constexpr std::string_view kTarget = "korv_app::commands::support_report";

std::vector<std::string> report_lines(const std::string& output) { return log_lines(output, kTarget); }

// The nearest float at or below / at or above: what the R*Tree keeps.
double float_below(double value) {
  // Conversion rounds to the nearest float, which may lie on the wrong side: 8.1 becomes
  // 8.10000038, so one step down gives 8.09999943, while 47.1 becomes 47.0999985 and stays.
  float narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) > value) narrowed = std::nextafter(narrowed, -std::numeric_limits<float>::infinity());
  return narrowed;
}
double float_above(double value) {
  float narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) < value) narrowed = std::nextafter(narrowed, std::numeric_limits<float>::infinity());
  return narrowed;
}

// The result is compared as text, so the keys must stand in the order of the real output. Minima
// are widened downwards and maxima upwards, which keeps the original points inside the box.
std::string box_text(double min_lat, double max_lat, double min_lon, double max_lon) {
  return fmt::format(R"({{"maxLat":{},"maxLon":{},"minLat":{},"minLon":{}}})", json::format_f64(float_above(max_lat)),
                     json::format_f64(float_above(max_lon)), json::format_f64(float_below(min_lat)),
                     json::format_f64(float_below(min_lon)));
}

SensorPointRecord point_at(double lat, double lon) {
  SensorPointRecord point;
  point.lat = lat;
  point.lon = lon;
  point.value = 2.0;
  return point;
}

// Layers of all five kinds written through the store, at a fixed time. Only
// the sensor layer's points need widening to float in the R*Tree; the rows
// added one by one lie on float values, which SQLite keeps as they are.
//   1 A sensor (two points)   2 W wind (one sample)   3 B boundaries, hidden
//   4 P plumes, styled        5 L leaks (one point)   6 E sensor, empty
class SummaryTest : public ::testing::Test {
 protected:
  // The expected texts rely on the ids 1 to 6, which follow from the order of creation here. A
  // failed ASSERT ends SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    auto store = ProjectStore::open(project_dir);
    ASSERT_TRUE(store) << store.error().display();
    const LayerId a = *store->create_layer("A", LayerKind::Sensor);
    {
      // commit takes the write as an rvalue and so comes last, after both rows. The block ends the
      // write object before the store is used for the next layer.
      auto write = SourceFileWrite::begin(*store, NewSourceFile{"a.csv", "a.csv", a, {}, {}}, LayerKind::Sensor);
      ASSERT_TRUE(write);
      ASSERT_TRUE(write->sink().push_row(point_at(47.1, 8.3)));
      ASSERT_TRUE(write->sink().push_row(point_at(47.2, 8.1)));
      ASSERT_TRUE(std::move(*write).commit());
    }
    const LayerId w = *store->create_layer("W", LayerKind::Wind);
    WindSampleRecord sample;
    sample.lat = 46.5;
    sample.lon = 7.25;
    sample.speed_ms = 3.0;
    ASSERT_TRUE(store->insert_single_row_file(NewSourceFile{"w.csv", "w.csv", w, {}, {}}, sample));
    const LayerId b = *store->create_layer("B", LayerKind::Boundaries);
    BoundaryFeature feature{{std::byte{1}}, "site", 45.125, 45.375, 6.125, 6.5};
    ASSERT_TRUE(store->add_boundary(b, *store->drawn_features_file(b), feature));
    ASSERT_TRUE(store->set_layer_visible(b, false));
    const LayerId p = *store->create_layer("P", LayerKind::Plumes);
    PlumeRow plume;
    plume.geom_wkb = {std::byte{1}};
    plume.min_lat = 44.0625;
    plume.max_lat = 44.125;
    plume.min_lon = 5.0;
    plume.max_lon = 5.0625;
    ASSERT_TRUE(store->add_plume(p, *store->drawn_features_file(p), plume));
    // The space after the colon matters: the expected summary holds this text as an escaped string
    // with the space kept, so the style must not be parsed and written anew.
    ASSERT_TRUE(store->set_layer_style(p, R"({"fill": "#ff0000"})"));
    const LayerId l = *store->create_layer("L", LayerKind::Leaks);
    ASSERT_TRUE(store->add_sensor_point(l, *store->drawn_features_file(l), point_at(43.25, 4.75)));
    ASSERT_TRUE(store->create_layer("E", LayerKind::Sensor));
    ASSERT_TRUE(set_active_project(*state, ActiveProject{project_dir, std::move(*store)}));
  }

  std::string summary() { return json::to_text(layers_summary_json(*state)); }

  // bbox, count and style are pasted in as ready JSON, so a caller can pass null, and a style must
  // bring its own quotes and escapes. Both time stamps are equal because the clock stands still,
  // even for layers changed after creation.
  std::string layer_text(int id, std::string_view kind, std::string_view name, std::string_view bbox, std::string_view count,
                         std::string_view style = "null", bool visible = true) {
    return fmt::format(R"({{"bbox":{},"createdAtMs":{},"featureCount":{},"id":{},"kind":"{}","name":"{}",)"
                       R"("styleJson":{},"updatedAtMs":{},"visible":{}}})",
                       bbox, kCreatedMs, count, id, kind, name, style, kCreatedMs, visible);
  }

  std::string full_layers(std::string_view plume_count = "1") {
    return layer_text(1, "sensor", "A", box_text(47.1, 47.2, 8.1, 8.3), "2") + "," +
           layer_text(2, "wind", "W", box_text(46.5, 46.5, 7.25, 7.25), "1") + "," +
           layer_text(3, "boundaries", "B", box_text(45.125, 45.375, 6.125, 6.5), "1", "null", false) + "," +
           layer_text(4, "plumes", "P", box_text(44.0625, 44.125, 5.0, 5.0625), plume_count,
                      R"("{\"fill\": \"#ff0000\"}")") +
           "," + layer_text(5, "leaks", "L", box_text(43.25, 43.25, 4.75, 4.75), "1") + "," +
           layer_text(6, "sensor", "E", "null", "0");
  }

  // The path is inserted without JSON escaping, so the folder name must not hold quotes or
  // backslashes; its space needs no escape.
  std::string expected(std::string_view layers) {
    return fmt::format(R"({{"activeProject":"{}","layers":[{}]}})", project_dir.string(), layers);
  }

  // Members are built in this order before SetUp runs: the clock is fixed before a store is
  // opened, and app_data must precede project_dir and state, which are made from it.
  ScopedStoreClock clock{[] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kCreatedMs)); }};
  TempDir app_data;
  std::filesystem::path project_dir = app_data / "survey project";
  std::shared_ptr<AppState> state = new_app_state(app_data.path());
};

TEST_F(SummaryTest, EveryKindWithItsCountBoxStyleAndVisibility) {
  EXPECT_EQ(summary(), expected(full_layers()));
}

TEST_F(SummaryTest, ClosedAndEmptyProjects) {
  ASSERT_TRUE(take_active_project(*state));
  EXPECT_EQ(summary(), R"({"activeProject":null,"layers":[]})");

  // An open project without layers. The store opens only UTF-8 paths, so the
  // odd folder name is given to the active project alone: its bytes that
  // are not UTF-8 become U+FFFD.
  auto store = ProjectStore::open(app_data / "empty");
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(set_active_project(*state, ActiveProject{app_data / "empty-\xff-\xc3", std::move(*store)}));
  // EF BF BD is U+FFFD in UTF-8. One stands for each bad byte: 0xff occurs nowhere in UTF-8, and
  // 0xc3 at the end lacks its second byte.
  EXPECT_EQ(summary(), fmt::format(R"({{"activeProject":"{}/empty-{}-{}","layers":[]}})", app_data.path().string(),
                                   "\xef\xbf\xbd", "\xef\xbf\xbd"));
}

// One table gone: only its layer lacks the count; its box comes from the
// R*Tree, which is still there.
TEST_F(SummaryTest, AFailedCountTouchesOnlyItsLayer) {
  sqlite3* other = nullptr;
  // A second connection changes the file while the project's own stays open. The statement runs
  // outside an explicit transaction, so SQLite commits it at once and the next count query finds
  // no table.
  ASSERT_EQ(sqlite3_open((project_dir / "project.db").c_str(), &other), SQLITE_OK);
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE plume", nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_close(other);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string text = summary();
  const std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, expected(full_layers("null")));
  EXPECT_EQ(output, "");
}

TEST_F(SummaryTest, APoisonedProjectLockGivesTheEmptySummarySilently) {
  ::testing::internal::CaptureStdout();
  try {
    // The exception leaves this scope while the guard is held, which poisons the lock; catching it
    // outside lets the test go on with the lock in that state.
    auto guard = state->active_project.lock();
    throw std::runtime_error("failed inside the project lock");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Output from the poisoning was captured and dropped above, so only what the summary itself
  // writes is compared.
  const std::string text = summary();
  const std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, R"({"activeProject":null,"layers":[]})");
  EXPECT_EQ(output, "");
}

// ---- capture

// A window whose handle answers as the case says: pixels, a failure, an
// exception, or nothing at all.
class FakeWindow final : public WebviewWindow, public NativeWindow, public std::enable_shared_from_this<FakeWindow> {
 public:
  using Behaviour = std::function<std::optional<PixelCapture>()>;
  // native_handle hands out the window itself through shared_from_this, so a window with a handle
  // must be owned by a shared_ptr when that method is called.
  explicit FakeWindow(Behaviour behaviour, bool has_handle = true)
      : behaviour_(std::move(behaviour)), has_handle_(has_handle) {}

  std::shared_ptr<NativeWindow> native_handle() override {
    return has_handle_ ? std::shared_ptr<NativeWindow>(shared_from_this()) : nullptr;
  }
  // An empty optional means that done is never called, which is how a hung view looks to the
  // caller. A failure is still an answer and goes through done, while an exception leaves before
  // done is reached.
  void capture_window_pixels(PixelsDone done) override {
    if (auto capture = behaviour_()) done(std::move(*capture));
  }

 private:
  Behaviour behaviour_;
  bool has_handle_;
};

// 3 × 2, stride 16: the last four bytes of each row are padding.
WindowPixels three_by_two() {
  WindowPixels pixels{3, 2, 16, {}};
  // Bytes are in blue, green, red order, and the fourth one varies because it must not reach the
  // alpha channel. Three pixels take 12 of the 16 bytes; the padding is 0xee, so it stands out if
  // it is copied.
  pixels.bytes = {
      0x10, 0x20, 0x30, 0x00, 0x11, 0x21, 0x31, 0x80, 0x12, 0x22, 0x32, 0xff, 0xee, 0xee, 0xee, 0xee,
      0x40, 0x50, 0x60, 0x00, 0x41, 0x51, 0x61, 0x01, 0x42, 0x52, 0x62, 0x02, 0xee, 0xee, 0xee, 0xee,
  };
  return pixels;
}

struct CaptureRun {
  std::string envelope;
  std::vector<std::string> lines;
};

CaptureRun capture_through_the_bus(InProcessBus& bus, std::shared_ptr<WebviewWindow> window) {
  ::testing::internal::CaptureStdout();
  CaptureRun run;
  run.envelope = bus.invoke("capture_app_window", Payload{JsonPayload{"{}"}}, std::move(window));
  run.lines = report_lines(::testing::internal::GetCapturedStdout());
  return run;
}

TEST(CaptureWindowPng, AnOpaqueRgbaPngInStandardBase64) {
  InProcessBus bus;
  const CaptureRun run = capture_through_the_bus(
      bus, std::make_shared<FakeWindow>([] { return std::optional<PixelCapture>(three_by_two()); }));
  auto envelope = json::parse(run.envelope);
  ASSERT_TRUE(envelope && (*envelope)["ok"] == true && (*envelope)["value"].is_string()) << run.envelope;
  const std::string text = (*envelope)["value"].get<std::string>();
  const auto png_bytes = strict_base64_decode(text);
  ASSERT_TRUE(png_bytes) << text;
  // Decoding the picture instead of comparing file bytes keeps the test independent of
  // compression, while size, format and each pixel are still fixed.
  const auto png = read_png(*png_bytes);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  EXPECT_EQ(png->bit_depth, 8);
  EXPECT_EQ(png->color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(png->interlace, PNG_INTERLACE_NONE);
  using Row = std::vector<std::uint8_t>;
  ASSERT_EQ(png->rows.size(), 2u);
  // Pixel 10 20 30 00 becomes 30 20 10 ff: blue and red change places and alpha is opaque whatever
  // the fourth byte was. Twelve bytes per row mean that the padding is gone.
  EXPECT_EQ(png->rows[0], (Row{0x30, 0x20, 0x10, 0xff, 0x31, 0x21, 0x11, 0xff, 0x32, 0x22, 0x12, 0xff}));
  EXPECT_EQ(png->rows[1], (Row{0x60, 0x50, 0x40, 0xff, 0x61, 0x51, 0x41, 0xff, 0x62, 0x52, 0x42, 0xff}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "INFO support report: captured app window via PrintWindow (3x2)",
                           fmt::format("INFO support report: screenshot captured ok ({} bytes PNG)", png_bytes->size()),
                       }));
}

TEST(CaptureWindowPng, EveryMissingPictureIsNullWithItsOwnWarning) {
  using Lines = std::vector<std::string>;
  // The failure sits in a filled optional, so the fake window answers with it instead of staying
  // silent.
  const auto failed = [](CaptureFailure reason, bool ok = false) {
    return [=] { return std::optional<PixelCapture>(std::unexpected(CaptureFailed{reason, ok})); };
  };
  const auto delivered = [](WindowPixels pixels) {
    return [=] { return std::optional<PixelCapture>(pixels); };
  };
  WindowPixels short_rows = three_by_two();
  // Row two starts at byte 16 and needs 12 bytes, up to 28; with 27 the last pixel is one byte
  // short.
  short_rows.bytes.resize(16 + 11);
  WindowPixels narrow_stride = three_by_two();
  // A row needs 3 × 4 = 12 bytes, so rows 8 bytes apart would overlap.
  narrow_stride.stride = 8;
  // Wider than libpng writes.
  WindowPixels too_wide{1'000'001, 1, 4'000'004, std::vector<std::uint8_t>(4'000'004)};
  struct Case {
    std::string name;
    std::shared_ptr<FakeWindow> window;
    Lines lines;
  };
  // The first two cases log nothing. A width of 0 is reported like a zero client area, and bytes
  // that don't fit the size like missing pixels with ok=true. The last case passes those checks,
  // since 1000001 × 4 = 4000004 bytes is one full row; its capture is logged first and then libpng
  // refuses the header.
  const std::vector<Case> cases = {
      {"no handle", std::make_shared<FakeWindow>(delivered(three_by_two()), false), {}},
      {"no web view", std::make_shared<FakeWindow>(failed(CaptureFailure::NoHandle)), {}},
      {"not realized", std::make_shared<FakeWindow>(failed(CaptureFailure::NoClientRect)),
       {"WARN support report: GetClientRect failed"}},
      {"iconified", std::make_shared<FakeWindow>(failed(CaptureFailure::ZeroClientArea)),
       {"WARN support report: window has zero client area"}},
      {"zero width", std::make_shared<FakeWindow>(delivered(WindowPixels{0, 2, 0, {}})),
       {"WARN support report: window has zero client area"}},
      {"no drawable", std::make_shared<FakeWindow>(failed(CaptureFailure::NoDrawable)),
       {"WARN support report: GetDC failed"}},
      {"snapshot failed", std::make_shared<FakeWindow>(failed(CaptureFailure::NoPixels, false)),
       {"WARN support report: PrintWindow/GetDIBits returned no pixels (ok=false)"}},
      {"empty surface", std::make_shared<FakeWindow>(failed(CaptureFailure::NoPixels, true)),
       {"WARN support report: PrintWindow/GetDIBits returned no pixels (ok=true)"}},
      {"rows past the bytes", std::make_shared<FakeWindow>(delivered(short_rows)),
       {"WARN support report: PrintWindow/GetDIBits returned no pixels (ok=true)"}},
      {"stride below a row", std::make_shared<FakeWindow>(delivered(narrow_stride)),
       {"WARN support report: PrintWindow/GetDIBits returned no pixels (ok=true)"}},
      {"encoder refuses", std::make_shared<FakeWindow>(delivered(too_wide)),
       {"INFO support report: captured app window via PrintWindow (1000001x1)",
        "WARN support report: PNG encode failed: Invalid IHDR data"}},
  };
  InProcessBus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureRun run = capture_through_the_bus(bus, c.window);
    // A missing picture is a successful answer with null; only the log can tell the reason.
    EXPECT_EQ(run.envelope, R"({"ok":true,"value":null})");
    EXPECT_EQ(run.lines, c.lines);
  }

  // An exception is not treated like a reported failure: the answer is an error, and no line
  // appears under the support report's target.
  const CaptureRun thrown = capture_through_the_bus(
      bus, std::make_shared<FakeWindow>([]() -> std::optional<PixelCapture> { throw std::runtime_error("boom"); }));
  EXPECT_EQ(thrown.envelope,
            R"({"ok":false,"error":{"kind":"Internal","message":"internal: capture task failed: boom"}})");
  EXPECT_EQ(thrown.lines, Lines{});
}

// A view that never answers gives no picture once the wait is over.
TEST(CaptureWindowPng, AHungViewYieldsNothingAfterTheWait) {
  FakeWindow hung([] { return std::optional<PixelCapture>(); });
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  // The direct call, without the bus, lets the test set a short wait of 50 ms.
  const auto text = capture_window_png(&hung, std::chrono::milliseconds(50));
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto lines = report_lines(::testing::internal::GetCapturedStdout());
  EXPECT_FALSE(text);
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  // Running out of time gives the same warning as a snapshot that failed with ok=false, so the log
  // does not tell the two apart.
  EXPECT_EQ(lines, std::vector<std::string>{"WARN support report: PrintWindow/GetDIBits returned no pixels (ok=false)"});
}

}  // namespace
}  // namespace korv::testing
