/*
 * Clicks, moves and types by sending X events through XTest. A selector is first measured by a
 * script in the page, which gives a point in device pixels; the web view's place on the root
 * window is then added to it. All clicks go through move_to, so the pointer is on the target
 * before the button goes down, and typed text goes one character at a time through press_key.
 * After each flush the code spins for kSettle, so the window can handle one step before the next
 * is sent.
 */
#include "platform/tests/ui_window/real_input.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "core/json.hpp"
#include "platform/tests/ui_window/ui_window_driver.hpp"
#include "platform/tests/window/window_testing.hpp"

// Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korv::testing {

// A connection of its own to the display GTK draws on ($DISPLAY).
struct RealInput::Connection {
  Display* display = nullptr;
  bool has_xtest = false;

  // Never throws: a display that cannot be opened leaves has_xtest false, and available() then
  // answers false for both causes. The four integers are outputs the query demands; nothing reads
  // them later.
  Connection() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
  }
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

namespace {

// How long the window gets to take in each event.
constexpr auto kSettle = std::chrono::milliseconds(40);

// The root-window position of the web view's top-left corner, in device
// pixels.
struct Origin {
  double x = 0;
  double y = 0;
};

// GTK counts in logical pixels, X in device pixels, so the sum is multiplied by the scale factor.
// With the window at 100, the view 10 further in and a scale of 2, x is 220. Worked out afresh for
// each move, so a window that has moved in between is still hit.
Origin view_origin(UiWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.shell().web_view());
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int in_top_x = 0, in_top_y = 0, root_x = 0, root_y = 0;
  gtk_widget_translate_coordinates(view, top, 0, 0, &in_top_x, &in_top_y);
  gdk_window_get_origin(gtk_widget_get_window(top), &root_x, &root_y);
  const int scale = gtk_widget_get_scale_factor(view);
  return {static_cast<double>((root_x + in_top_x) * scale), static_cast<double>((root_y + in_top_y) * scale)};
}

}  // namespace

RealInput::RealInput(UiWindow& window) : window_(window), connection_(std::make_unique<Connection>()) {}

// Defined here because the unique_ptr needs the complete Connection to delete it.
RealInput::~RealInput() = default;

bool RealInput::available() const { return connection_->display != nullptr && connection_->has_xtest; }

bool RealInput::click(std::string_view label) {
  // The JSON text brings its own quotes and escapes, so the label Save becomes
  // [aria-label="Save"].
  return click_at_selector("[aria-label=" + json::to_text(json::Value(std::string(label))) + "]");
}

bool RealInput::click_at_selector(std::string_view selector) {
  // Scrolling comes before measuring, because the box is relative to the viewport. A box with left
  // 10 and width 40 at a ratio of 2 gives x = 60.
  const std::string body = "const element = document.querySelector(" +
                           json::to_text(json::Value(std::string(selector))) + R"();
    if (!element) return null;
    element.scrollIntoView({block: "nearest", inline: "nearest"});
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return null;
    const scale = window.devicePixelRatio;
    return [(box.left + box.width / 2) * scale, (box.top + box.height / 2) * scale];)";
  const json::Value answer = window_.eval(body);
  // A null from the script is no array and a failed script has no "v"; either way the pointer
  // stays where it was.
  if (!answer.contains("v") || !answer["v"].is_array()) return false;
  return click_at_page_point(answer["v"][0].get<double>(), answer["v"][1].get<double>());
}

bool RealInput::click_at(double x, double y) { return click_at_page_point(x, y); }

bool RealInput::move_to(double x, double y) {
  if (!available()) return false;
  const Origin origin = view_origin(window_);
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(connection_->display, -1, static_cast<int>(std::lround(origin.x + x)),
                       static_cast<int>(std::lround(origin.y + y)), CurrentTime);
  // Xlib buffers requests, so without the flush the event could still be unsent while the window
  // is given its time.
  XFlush(connection_->display);
  spin_for(kSettle);
  return true;
}

// Press and release are flushed and settled separately, so the page can react to the held button
// before it comes up.
bool RealInput::click_at_page_point(double x, double y) {
  if (!move_to(x, y)) return false;
  Display* display = connection_->display;
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  spin_for(kSettle);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  spin_for(kSettle);
  return true;
}

bool RealInput::type_text(std::string_view text) {
  for (const char character : text) {
    // Bytes above ASCII are refused whether char is signed (negative) or not. The characters
    // before the refused one have already been typed.
    if (character < 0x20 || character > 0x7e) return false;
    // Printable ASCII keysyms are the characters' own codes.
    const KeySym keysym = static_cast<unsigned char>(character);
    const KeyCode code = XKeysymToKeycode(connection_->display, keysym);
    if (code == 0) return false;
    // A keysym that is not the key's first level needs Shift.
    const bool shifted = XkbKeycodeToKeysym(connection_->display, code, 0, 0) != keysym;
    // press_key takes names, so "." travels as "period". For "A" the key's first level is "a",
    // which differs, so Shift is held.
    if (!press_key(XKeysymToString(keysym), {.shift = shifted})) return false;
  }
  return true;
}

// Presses the key that carries the keysym but does not work out its level: "A" without the shift
// modifier presses the same key as "a".
bool RealInput::press_key(std::string_view key_name, KeyModifiers modifiers) {
  if (!available()) return false;
  Display* display = connection_->display;
  const KeySym keysym = XStringToKeysym(std::string(key_name).c_str());
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (code == 0) return false;
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  // Modifiers go down before the key and come up after it in reverse order; one left down would
  // alter the input that follows.
  if (modifiers.control) XTestFakeKeyEvent(display, control, True, CurrentTime);
  if (modifiers.shift) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (modifiers.shift) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  if (modifiers.control) XTestFakeKeyEvent(display, control, False, CurrentTime);
  XFlush(display);
  spin_for(kSettle);
  return true;
}

}  // namespace korv::testing
