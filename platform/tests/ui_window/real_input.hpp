#pragma once

// Real input for the window under test: pointer and key events sent to the
// X server through its XTest extension, which the web view takes as a
// user's own (trusted) presses, unlike events dispatched by a script.
//
//   RealInput input(*window);
//   input.click("workflow-leaks");                 // by accessible label
//   input.click_at_selector(".menu-trigger");      // the first match
//   input.type_text("2.6");                        // into the focused field
//   input.press_key("Escape");
//   input.press_key("a", {.control = true});       // select all
//
// Each call waits a little while the window handles what was sent.

#include <memory>
#include <string_view>

namespace korv::testing {

class UiWindow;

struct KeyModifiers {
  bool control = false;
  bool shift = false;
};

class RealInput {
 public:
  explicit RealInput(UiWindow& window);
  ~RealInput();
  RealInput(const RealInput&) = delete;
  RealInput& operator=(const RealInput&) = delete;

  // False when the display has no XTest extension.
  bool available() const;

  // Moves the pointer to the centre of the shown element and presses and
  // releases the first button there; false when there is no such element
  // or it has no size.
  bool click(std::string_view label);
  bool click_at_selector(std::string_view selector);
  // Moves the pointer to a point of the page, in device pixels, without
  // pressing anything.
  bool move_to(double x, double y);
  // Presses and releases the first button at a point of the page, in
  // device pixels as snapshots count them.
  bool click_at(double x, double y);
  // One key press and release per character (printable ASCII).
  bool type_text(std::string_view text);
  // A key by its X name ("Escape", "BackSpace", "a").
  bool press_key(std::string_view key_name, KeyModifiers modifiers = {});

 private:
  struct Connection;
  bool click_at_page_point(double x, double y);

  UiWindow& window_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace korv::testing
