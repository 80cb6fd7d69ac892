/*
 * Gathers two pieces of a support report: a JSON summary of the active project's layers, and a
 * picture of the app window as base64 PNG text. For the picture, capture_window_png waits for
 * pixels from the window's callback, checks their size, turns them into packed RGBA in place,
 * encodes them with libpng and returns the text. The checks have to come first, since the
 * conversion and the encoder index the buffer without testing its bounds. What cannot be read
 * becomes null, an empty list or an empty optional, so a report can go on without it.
 */
#include "app/commands/support/support_report.hpp"

#include <png.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "app/bus_args.hpp"
#include "app/state.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace korv {

namespace {

constexpr std::string_view kLogTarget = "korv_app::commands::support_report";

// ---- layers summary

struct KindReads {
  // The two store reads that differ by layer kind, as member pointers, so layer_summary needs no
  // switch of its own.
  std::expected<std::int64_t, CoreError> (ProjectStore::*count)(LayerId) const;
  std::expected<std::optional<LayerBbox>, CoreError> (ProjectStore::*bbox)(LayerId) const;
};

// Leak points are stored, counted and indexed like sensor points.
KindReads reads_for(LayerKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a new kind.
  // Until it gets a case, such a kind is read as sensor points.
  switch (kind) {
    case LayerKind::Wind:
      return {&ProjectStore::count_wind_samples, &ProjectStore::wind_layer_bbox};
    case LayerKind::Boundaries:
      return {&ProjectStore::count_boundary_features, &ProjectStore::boundary_layer_bbox};
    case LayerKind::Plumes:
      return {&ProjectStore::count_plumes, &ProjectStore::plume_layer_bbox};
    case LayerKind::Sensor:
    case LayerKind::Leaks:
      break;
  }
  return {&ProjectStore::count_sensor_points, &ProjectStore::sensor_layer_bbox};
}

// JSON has no form for NaN or infinity, so such an edge becomes null.
json::Value bound(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }

json::Value layer_summary(const ProjectStore& store, const LayerRecord& layer) {
  const KindReads reads = reads_for(layer.kind);
  const auto count = (store.*reads.count)(layer.id);
  const auto box = (store.*reads.bbox)(layer.id);
  // Stays null both when the read failed and when the layer has no box. A failed count is likewise
  // null below, never 0, so it cannot pass for an empty layer.
  json::Value bbox;
  if (box && *box) {
    const LayerBbox& edges = **box;
    bbox = {{"maxLat", bound(edges.max_lat)},
            {"maxLon", bound(edges.max_lon)},
            {"minLat", bound(edges.min_lat)},
            {"minLon", bound(edges.min_lon)}};
  }
  return {{"bbox", std::move(bbox)},
          {"createdAtMs", layer.created_at_ms},
          {"featureCount", count ? json::Value(*count) : json::Value()},
          {"id", layer.id.value},
          {"kind", as_str(layer.kind)},
          {"name", layer.name},
          {"styleJson", layer.style_json ? json::Value(*layer.style_json) : json::Value()},
          {"updatedAtMs", layer.updated_at_ms},
          {"visible", layer.visible}};
}

// Under one hold of the project lock, so the list and every read see the
// same project.
json::Value summarised_layers(AppState& state) {
  json::Value layers = json::Value::array();
  auto guard = lock_active_project(state);
  // The first test is a failed lock, the second no open project. Both give an empty list, as does
  // a failed list_layers below.
  if (!guard || !**guard) return layers;
  // This reference is good only while `guard` is held.
  const ProjectStore& store = (**guard)->store;
  auto records = store.list_layers();
  if (!records) return layers;
  for (const LayerRecord& layer : *records) layers.push_back(layer_summary(store, layer));
  return layers;
}

// ---- capture

PixelCapture await_pixels(NativeWindow& handle, std::chrono::milliseconds wait) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<PixelCapture> capture;
  };
  // Shared with the callback, which may still come after the wait gave up.
  auto slot = std::make_shared<Slot>();
  handle.capture_window_pixels([slot](PixelCapture capture) {
    {
      std::lock_guard lock(slot->mutex);
      // The first capture wins. The optional stays engaged even after its value is moved out
      // below, so a late second call changes nothing.
      if (!slot->capture) slot->capture = std::move(capture);
    }
    slot->arrived.notify_all();
  });
  // Locked only after the capture call has returned: a callback that runs inside that call takes
  // the same mutex and would otherwise deadlock.
  std::unique_lock lock(slot->mutex);
  // The predicate also sees a capture that arrived before the wait began, and it ignores spurious
  // wakeups. A timeout is reported as NoPixels with ok=false.
  if (!slot->arrived.wait_for(lock, wait, [&] { return slot->capture.has_value(); })) {
    return std::unexpected(CaptureFailed{CaptureFailure::NoPixels, false});
  }
  return std::move(*slot->capture);
}

void warn_no_picture(const CaptureFailed& failed) {
  switch (failed.reason) {
    // A missing handle is the one reason that leaves no log line.
    case CaptureFailure::NoHandle:
      return;
    case CaptureFailure::NoClientRect:
      log::warn(kLogTarget, "support report: GetClientRect failed");
      return;
    case CaptureFailure::ZeroClientArea:
      log::warn(kLogTarget, "support report: window has zero client area");
      return;
    case CaptureFailure::NoDrawable:
      log::warn(kLogTarget, "support report: GetDC failed");
      return;
    case CaptureFailure::NoPixels:
      log::warn(kLogTarget, "support report: PrintWindow/GetDIBits returned no pixels (ok={})", failed.ok);
      return;
  }
}

// Every row lies inside the bytes.
bool holds_all_rows(const WindowPixels& pixels) {
  // Needs a width and height above zero, which the caller checks first: a height of 0 would wrap
  // in the subtraction below.
  const auto row_bytes = static_cast<std::size_t>(pixels.width) * 4;
  if (pixels.stride < 0 || static_cast<std::size_t>(pixels.stride) < row_bytes) return false;
  // The last row needs no padding after it. Width 3, height 2 and stride 16 need 16 × 1 + 12 = 28
  // bytes, not 32.
  const std::size_t needed = static_cast<std::size_t>(pixels.stride) * (static_cast<std::size_t>(pixels.height) - 1) + row_bytes;
  return pixels.bytes.size() >= needed;
}

// In place: rows packed to width × 4 bytes, B and R exchanged, alpha 255.
// The snapshot's fourth byte is no alpha a viewer should honour, and a
// screenshot is opaque.
void to_opaque_rgba(WindowPixels& pixels) {
  static_assert(std::endian::native == std::endian::little, "snapshot pixels are read as B, G, R, A");
  const auto width = static_cast<std::size_t>(pixels.width);
  const auto height = static_cast<std::size_t>(pixels.height);
  const auto stride = static_cast<std::size_t>(pixels.stride);
  std::uint8_t* data = pixels.bytes.data();
  // Going from the top down is what makes the packing work in place: the stride is at least width
  // × 4, so a row never lands on one not yet read. With width 3 and stride 16, row 1 moves from
  // byte 16 to byte 12; the two ranges overlap, hence memmove.
  for (std::size_t row = 0; row < height; ++row) {
    std::uint8_t* out = data + row * width * 4;
    if (row * width * 4 != row * stride) std::memmove(out, data + row * stride, width * 4);
    for (std::size_t column = 0; column < width; ++column) {
      // Copied in and out with memcpy because a byte buffer may not be read through a uint32_t
      // pointer. Bytes 10 20 30 00 read as 0x00302010, become 0xff102030 and are stored as 30 20
      // 10 ff.
      std::uint32_t pixel;
      std::memcpy(&pixel, out + column * 4, 4);
      // Bytes B G R A read as 0xAARRGGBB; written back as R G B 0xFF.
      pixel = 0xff000000u | ((pixel & 0xffu) << 16) | (pixel & 0xff00u) | ((pixel >> 16) & 0xffu);
      std::memcpy(out + column * 4, &pixel, 4);
    }
  }
  pixels.bytes.resize(width * height * 4);
}

// The PNG bytes in chunks of a multiple of three bytes, every chunk full but
// the last, so the chunks' base64 texts join to the whole one's and the
// bytes never sit twice in memory while they grow.
class PngBytes {
 public:
  // 196,608 bytes, which make 262,144 base64 characters with no padding. A size that is no
  // multiple of three would put padding in the middle of the joined text.
  static constexpr std::size_t kChunkBytes = 3 * 64 * 1024;

  void append(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
      if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
        chunks_.emplace_back();
        // Reserved in full, so a chunk never moves its bytes while it fills.
        chunks_.back().reserve(kChunkBytes);
      }
      std::vector<std::uint8_t>& last = chunks_.back();
      // Fills the open chunk before starting another: with 196,600 bytes in it and 20 to add, 8 go
      // here and 12 into the next.
      const std::size_t taken = std::min(length, kChunkBytes - last.size());
      last.insert(last.end(), data, data + taken);
      data += taken;
      length -= taken;
      size_ += taken;
    }
  }

  std::size_t size() const { return size_; }

  std::string base64() const {
    std::string text;
    text.reserve(base64_length(size_));
    for (const auto& chunk : chunks_) append_base64(text, chunk);
    return text;
  }

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t size_ = 0;
};

struct PngFailure {
  // A fixed array, so on_png_error stores its text without allocating; snprintf cuts a longer one
  // at 255 characters.
  char message[256] = "";
};

// libpng requires its error handler not to return. This one keeps the message and jumps to the
// setjmp in write_png.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

// Given so that warnings are dropped; without a handler libpng prints them to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// Called by libpng, whose C frames a C++ exception must not cross. A failed allocation is
// therefore caught here and turned into a libpng error.
void write_to_bytes(png_structp png, png_bytep data, png_size_t length) {
  bool out_of_memory = false;
  try {
    static_cast<PngBytes*>(png_get_io_ptr(png))->append(data, length);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // Outside the handler: the error jumps out of this frame.
  if (out_of_memory) png_error(png, "out of memory");
}

// No object with a destructor lives in this frame: a libpng error jumps
// back to the setjmp.
bool write_png(png_structp png, png_infop info, PngBytes* out, const std::uint8_t* rgba,
               std::uint32_t width, std::uint32_t height) {
  // Has to run before the calls below, as each of them may fail; an error in any of them resumes
  // here and returns false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_to_bytes, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row) {
    // The offset is worked out in size_t, since a 32-bit product would wrap for a picture of 4 GiB
    // or more.
    png_write_row(png, rgba + static_cast<std::size_t>(row) * width * 4);
  }
  png_write_end(png, nullptr);
  return true;
}

std::expected<PngBytes, std::string> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                std::uint32_t height) {
  // libpng keeps the address of this object, so it has to outlive `png`.
  PngFailure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (png == nullptr) return std::unexpected(std::string("cannot create the PNG writer"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("cannot create the PNG header"));
  }
  // Lives here and not in write_png, where the error jump would pass over its destructor.
  PngBytes out;
  const bool written = write_png(png, info, &out, rgba.data(), width, height);
  // Reached after success and after an error jump alike, so both structs are freed either way.
  png_destroy_write_struct(&png, &info);
  if (!written) return std::unexpected(std::string(failure.message));
  return out;
}

}  // namespace

json::Value layers_summary_json(AppState& state) {
  json::Value summary = {{"activeProject", nullptr}, {"layers", json::Value::array()}};
  auto dir = active_project_dir(state);
  if (!dir || !*dir) return summary;
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry. Once this is set, an
  // empty layer list may also mean that the layers could not be read.
  summary["activeProject"] = utf8_lossy((*dir)->string());
  summary["layers"] = summarised_layers(state);
  return summary;
}

std::optional<std::string> capture_window_png(NativeWindow* handle, std::chrono::milliseconds wait) {
  if (handle == nullptr) return std::nullopt;
  PixelCapture captured = await_pixels(*handle, wait);
  if (!captured) {
    warn_no_picture(captured.error());
    return std::nullopt;
  }
  WindowPixels pixels = std::move(*captured);
  // Must come before holds_all_rows, which counts on a height of at least 1.
  if (pixels.width <= 0 || pixels.height <= 0) {
    warn_no_picture({CaptureFailure::ZeroClientArea});
    return std::nullopt;
  }
  if (!holds_all_rows(pixels)) {
    // ok=true tells this case, where pixels came but too few, from the timeout in await_pixels.
    warn_no_picture({CaptureFailure::NoPixels, true});
    return std::nullopt;
  }
  to_opaque_rgba(pixels);
  log::info(kLogTarget, "support report: captured app window via PrintWindow ({}x{})", pixels.width,
            pixels.height);
  auto png = encode_png(pixels.bytes, static_cast<std::uint32_t>(pixels.width),
                        static_cast<std::uint32_t>(pixels.height));
  // The raw pixels go before the text is made: at most pixels, PNG and text
  // are held at once, never all three with the PNG's growth on top.
  std::vector<std::uint8_t>().swap(pixels.bytes);
  if (!png) {
    log::warn(kLogTarget, "support report: PNG encode failed: {}", png.error());
    return std::nullopt;
  }
  log::info(kLogTarget, "support report: screenshot captured ok ({} bytes PNG)", png->size());
  return png->base64();
}

Reply capture_app_window(CommandCall& call) {
  auto window = call.window();
  if (!window) return std::move(window.error());
  // The job's copy of this shared pointer keeps the handle alive while the capture runs. It may be
  // null, which ends as a null reply.
  std::shared_ptr<NativeWindow> handle = (*window)->native_handle();
  auto task = call.runtime().blocking.spawn([handle] { return capture_window_png(handle.get()); });
  auto captured = task.get();
  // Only a job that itself failed is an error to the caller; a window that gave no picture answers
  // null below.
  if (!captured) return app_error_reply(AppError::internal("capture task failed: " + captured.error()));
  if (!*captured) return null_reply();
  return result_reply(**captured);
}

std::vector<CommandRow> support_report_command_rows() {
  return {{"capture_app_window", CommandMode::Async, &capture_app_window}};
}

}  // namespace korv
