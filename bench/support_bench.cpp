// The support report's pieces against what they stand on: the layers
// summary against its ten count and box statements run through the sqlite3
// C API, and the window picture's conversion and encoding against libpng
// alone encoding a prepared RGBA buffer, with the capture's peak heap.
// KORV_BENCH_ROWS sets the points per layer (default 1 M, five layers).

#include <benchmark/benchmark.h>
#include <png.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/support/support_report.hpp"
#include "app/state.hpp"
#include "bench/heap_counter.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/suite_report.hpp"
#include "storage/ingest_sink.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

constexpr int kLayers = 5;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::size_t rows_per_layer() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

// ---- the project

struct Project {
  fs::path dir;
  std::shared_ptr<AppState> state;
  sqlite3* bare = nullptr;
};

std::optional<Project>& built_project() {
  static std::optional<Project> p;
  return p;
}

Project& project() {
  std::optional<Project>& p = built_project();
  if (p) return *p;
  p = [] {
    Project made;
    made.dir = fs::temp_directory_path() /
               ("korv-support-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto store = ProjectStore::open(made.dir);
    const std::size_t rows = rows_per_layer();
    for (int layer_index = 0; layer_index < kLayers; ++layer_index) {
      const LayerId layer = *store->create_layer("survey " + std::to_string(layer_index), LayerKind::Sensor);
      auto write = SourceFileWrite::begin(*store, NewSourceFile{"s.csv", "s.csv", layer, {}, {}}, LayerKind::Sensor);
      for (std::size_t i = 0; i < rows; ++i) {
        SensorPointRecord row;
        row.lat = 51.0 + layer_index * 0.1 + static_cast<double>(i / 4000) * 2e-4;
        row.lon = 7.0 + static_cast<double>(i % 4000) * 1.25e-5;
        row.value = 1.9 + static_cast<double>(i % 97) * 0.01;
        (void)write->sink().write_sensor_row(row);
      }
      (void)std::move(*write).commit();
    }
    made.state = new_app_state(made.dir / "app-data");
    (void)set_active_project(*made.state, ActiveProject{made.dir, std::move(*store)});
    sqlite3_open_v2((made.dir / "project.db").c_str(), &made.bare, SQLITE_OPEN_READONLY, nullptr);
    return made;
  }();
  return *p;
}

void BM_LayersSummary(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(layers_summary_json(*p.state));
}
BENCHMARK(BM_LayersSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same reads as the summary's, prepared once, per layer a count and a box.
void BM_SummaryBareStatements(benchmark::State& state) {
  Project& p = project();
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* box = nullptr;
  sqlite3_prepare_v2(p.bare, "SELECT COUNT(*) FROM sensor_point WHERE layer_id = ?", -1, &count, nullptr);
  sqlite3_prepare_v2(p.bare,
                     "SELECT MIN(min_lat), MAX(max_lat), MIN(min_lon), MAX(max_lon) FROM sensor_rtree "
                     "WHERE id >= ? AND id < ?",
                     -1, &box, nullptr);
  for (auto _ : state) {
    double seen = 0;
    for (std::int64_t layer = 1; layer <= kLayers; ++layer) {
      sqlite3_bind_int64(count, 1, layer);
      sqlite3_step(count);
      seen += static_cast<double>(sqlite3_column_int64(count, 0));
      sqlite3_reset(count);
      const auto range = *layer_entry_id_range(LayerId{layer});
      sqlite3_bind_int64(box, 1, range.begin);
      sqlite3_bind_int64(box, 2, range.end);
      sqlite3_step(box);
      for (int column = 0; column < 4; ++column) seen += sqlite3_column_double(box, column);
      sqlite3_reset(box);
    }
    benchmark::DoNotOptimize(seen);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(box);
}
BENCHMARK(BM_SummaryBareStatements)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the capture

// A screen of the application: flat panels, a map of fine texture, lines of
// "text". B, G, R, 0 as the snapshot gives them, stride a row wide.
const std::vector<std::uint8_t>& screen_bgra() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::uint32_t noise = 2463534242u;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* pixel = &out[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        if (x < 320) {  // side panel with lines of text
          const bool ink = (y % 18) < 11 && ((x * 7 + y * 3) % 13) < 5 && x > 16 && x < 300;
          pixel[0] = pixel[1] = pixel[2] = ink ? 230 : 40;
        } else {  // the map: terrain tones with fine variation
          pixel[0] = static_cast<std::uint8_t>(90 + (x / 7 + y / 5) % 40 + (noise & 15));
          pixel[1] = static_cast<std::uint8_t>(120 + (x / 11) % 50 + ((noise >> 4) & 15));
          pixel[2] = static_cast<std::uint8_t>(100 + (y / 9) % 30 + ((noise >> 8) & 15));
        }
        pixel[3] = 0;
      }
    }
    return out;
  }();
  return bytes;
}

// Hands over a buffer made ready before; `copy_in` makes it inside the call
// instead, so the heap figure holds the raw pixels too.
class PreparedWindow final : public NativeWindow {
 public:
  explicit PreparedWindow(bool copy_in) : copy_in_(copy_in) {}
  void prepare() { next_ = WindowPixels{kWidth, kHeight, kWidth * 4, screen_bgra()}; }
  void capture_window_pixels(PixelsDone done) override {
    if (copy_in_) prepare();
    done(std::move(*next_));
    next_.reset();
  }

 private:
  bool copy_in_;
  std::optional<WindowPixels> next_;
};

void BM_CaptureToBase64Png(benchmark::State& state) {
  PreparedWindow window(false);
  for (auto _ : state) {
    state.PauseTiming();
    window.prepare();
    state.ResumeTiming();
    benchmark::DoNotOptimize(capture_window_png(&window));
  }
}
BENCHMARK(BM_CaptureToBase64Png)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// libpng with its defaults, as the capture uses them, on RGBA ready to write.
void BM_LibpngAloneRgba(benchmark::State& state) {
  std::vector<std::uint8_t> rgba = screen_bgra();
  for (std::size_t at = 0; at < rgba.size(); at += 4) {
    std::swap(rgba[at], rgba[at + 2]);
    rgba[at + 3] = 255;
  }
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < kHeight; ++row) png_write_row(png, &rgba[static_cast<std::size_t>(row) * kWidth * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LibpngAloneRgba)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One capture with the raw pixels made inside it: its peak against the
// pixels, the PNG and the text together.
bench::Metric capture_peak_heap() {
  PreparedWindow window(true);
  (void)screen_bgra();
  const std::size_t start = bench::heap::restart_peak();
  const auto text = capture_window_png(&window);
  const double peak = static_cast<double>(bench::heap::peak_above(start));
  const std::size_t text_bytes = text ? text->size() : 0;
  const std::size_t padding = text && text->ends_with("==") ? 2 : text && text->ends_with("=") ? 1 : 0;
  const double ceiling = static_cast<double>(screen_bgra().size() + text_bytes / 4 * 3 - padding + text_bytes);
  return {"capture_1920x1080_peak_heap", peak / 1e6, "MB", ceiling / peak, bench::Basis::None,
          "pixels + PNG + base64", "<= ceiling", text.has_value() && peak <= ceiling};
}

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
  using korv::bench::Basis;
  using korv::bench::Metric;
  benchmark::Initialize(&argc, argv);
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<Metric> metrics;
  // The benchmarks' names carry their "/min_time:…" suffix.
  auto time_of = [&](const std::string& name) {
    for (const auto& [full, ms] : reporter.seconds) {
      if (full == name || full.starts_with(name + "/")) return ms;
    }
    return 0.0;
  };
  auto add_time = [&](const std::string& name, const std::string& ours, const std::string& reference,
                      const std::string& what, double floor) {
    // In the benchmarks' own unit, milliseconds.
    const double ms = time_of(ours);
    const double ratio = ms > 0 ? time_of(reference) / ms : 0;
    metrics.push_back({name, ms, "ms", ratio, Basis::Time, what,
                       ">=" + korv::bench::number_text(floor), ratio >= floor});
  };
  add_time("layers_summary_5_layers", "BM_LayersSummary", "BM_SummaryBareStatements", "sqlite3, ten statements",
           0.9);
  add_time("capture_1920x1080_base64_png", "BM_CaptureToBase64Png", "BM_LibpngAloneRgba", "libpng alone, RGBA",
           0.83);
  metrics.push_back(korv::capture_peak_heap());
  std::printf("\n");
  korv::bench::print_table(metrics);
  korv::bench::print_lines(metrics);
  if (auto& built = korv::built_project()) {
    sqlite3_close(built->bare);
    built->state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(built->dir, ignored);
  }
  benchmark::Shutdown();
  return 0;
}
