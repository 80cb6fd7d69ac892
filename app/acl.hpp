#pragma once

// The page's access to the shell's own ("plugin:") commands: the granted
// names, the gate in front of the command bus and the rows of the commands
// this build carries (version, events, log, dialogs, opener, process).

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bus.hpp"

namespace korv {

// The version the page is told and a beta title carries.
inline constexpr std::string_view app_version = "0.19.0";

// The 104 shell and plugin commands granted to the main window, sorted.
std::span<const std::string_view> granted_plugin_commands();
bool is_granted_plugin_command(std::string_view command);

// The opener's global scope: http, https, mailto and tel addresses only.
bool opener_allows(std::string_view url);

// Who listens to which back-end event; shared by the shell that delivers
// events and the listen/unlisten commands. Any thread.
class EventListeners {
 public:
  struct Listener {
    std::uint64_t id;       // the subscription, as unlisten names it
    std::int64_t handler;   // the page's callback
  };

  std::uint64_t listen(std::string_view event, std::int64_t handler);
  void unlisten(std::string_view event, std::uint64_t id);
  std::vector<Listener> listeners_of(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::vector<Listener>> by_event_;
};

// The rows of the built plugin commands. They read the states "listeners"
// (EventListeners) and, for dialogs, opener and process, "desktop"
// (DesktopServices); without the latter those answer "not available".
std::vector<CommandRow> plugin_command_rows();

// The one entry for requests from the page: "plugin:" names pass the gate
// first, everything else goes to dispatch_request.
void route_request(CommandBus& bus, Request request);

}  // namespace korv
