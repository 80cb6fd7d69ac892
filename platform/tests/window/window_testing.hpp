#pragma once

// Helpers of the window tests: they drive the default main context by hand
// and run scripts in a web view.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/allocator.hpp"
#include "core/json.hpp"

namespace korv::testing {

// Spins the default main context until `done` or the timeout.
template <class Predicate>
bool spin_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// Runs an async function body in the page and waits for it; the outcome as
// {"ok":true,"v":…} or {"ok":false,"e":…} (an Error as its message), or the
// text "<timeout>".
inline json::Value run_in_page(WebKitWebView* view, std::string_view body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const std::string wrapped = "return (async () => {" + std::string(body) +
                              "})().then(v => JSON.stringify({ok: true, v: v === undefined ? null : v}),"
                              " e => JSON.stringify({ok: false, e: e instanceof Error ? e.message : e}));";
  struct Outcome {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may come after the wait gave up.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, wrapped.data(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* out = held->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          out->text = std::string(R"({"ok":false,"e":"script failed: )") + (error ? error->message : "") + "\"}";
          if (error != nullptr) g_error_free(error);
        }
        out->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!spin_until([&] { return outcome->done; }, timeout)) return json::Value("<timeout>");
  auto parsed = json::parse(outcome->text);
  return parsed ? *parsed : json::Value(outcome->text);
}

// The main of a window test executable: GTest over a display, which
// run_under_xvfb.sh provides.
inline int run_window_tests(int argc, char** argv) {
  // As the program starts, so that what the soaks measure is its memory.
  fix_allocator_thresholds();
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run through run_under_xvfb.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace korv::testing
