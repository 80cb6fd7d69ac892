#pragma once

// What a support report carries besides the logs: the open project's layers
// as JSON and a picture of the window as base64 PNG text.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/window_capture.hpp"
#include "core/json.hpp"

namespace korv {

struct AppState;

// {"activeProject": dir or null, "layers": [...]}, one object per layer in
// ascending id with its count and box read by its kind. Never fails: what
// cannot be read is null or an empty list, and nothing is logged.
json::Value layers_summary_json(AppState& state);

// How long a capture waits for the shell's pixels.
inline constexpr std::chrono::milliseconds kCaptureWait{10'000};

// The window's picture as opaque RGBA PNG in standard base64, or none with a
// warning for each reason (none for a missing handle). Blocks the calling
// thread, which must not be the shell's main thread, for at most `wait`.
std::optional<std::string> capture_window_png(NativeWindow* handle,
                                              std::chrono::milliseconds wait = kCaptureWait);

// The command body: the calling window's handle, captured on the blocking
// pool; the text or null, or Internal when the task itself failed.
Reply capture_app_window(CommandCall& call);

// "capture_app_window".
std::vector<CommandRow> support_report_command_rows();

}  // namespace korv
