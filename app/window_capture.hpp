#pragma once

// What a picture of the application window asks of the window shell.
// platform/ implements these with WebKit's snapshot; tests use fakes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

namespace korv {

// A web view's visible area in device pixels, as the snapshot surface holds
// it: 32-bit native-endian ARGB, so on this machine each pixel is the bytes
// B, G, R, A; rows top to bottom, `stride` bytes apart (width × 4 or more).
struct WindowPixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::vector<std::uint8_t> bytes;
};

// Why a capture gave no pixels; each reason has its own warning.
enum class CaptureFailure : std::uint8_t {
  NoHandle,         // the window has no web view (no warning)
  NoClientRect,     // the view is not realized, its size unknown
  ZeroClientArea,   // iconified, or a side of 0 or less
  NoDrawable,       // the view has no window of its own to draw
  NoPixels,         // see `ok`
};

struct CaptureFailed {
  CaptureFailure reason = CaptureFailure::NoPixels;
  // For NoPixels: false when the snapshot failed or never came, true when
  // it came without 32-bit pixels.
  bool ok = false;
};

using PixelCapture = std::expected<WindowPixels, CaptureFailed>;
using PixelsDone = std::function<void(PixelCapture)>;

// The native handle of a window: its web view, which the capture draws.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Any thread. `done` runs once, on the shell's main thread, unless the
  // shell goes away first; the caller bounds its wait.
  virtual void capture_window_pixels(PixelsDone done) = 0;
};

// The window whose web view sent a request.
class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;
  // None when the window has none to give.
  virtual std::shared_ptr<NativeWindow> native_handle() = 0;
};

}  // namespace korv
