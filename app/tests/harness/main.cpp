// korvel-harness: the real back end behind a small local HTTP server, so that
// curl and a browser can drive it. POST /invoke answers {cmd,args} with the
// reply envelope; GET /events streams every event as server-sent events.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/acl.hpp"
#include "app/bus.hpp"
#include "app/state.hpp"
#include "app/tests/harness/harness_server.hpp"
#include "app/tests/test_commands.hpp"
#include "platform/glib_folders.hpp"

namespace {

struct Options {
  unsigned short port = 0;
  bool test_commands = false;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int index = 1; index < argc; ++index) {
    std::string_view arg = argv[index];
    if (arg == "--test-commands") {
      options.test_commands = true;
    } else if (arg == "--port" && index + 1 < argc) {
      std::string_view text = argv[++index];
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.port);
      if (error != std::errc() || end != text.data() + text.size()) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: korvel-harness [--port N] [--test-commands]\n";
    return 2;
  }
  korv::platform::GlibFolders folders;
  auto app_data = folders.app_data_dir();
  if (!app_data) {
    std::cerr << "korvel-harness: " << app_data.error() << "\n";
    return 1;
  }

  auto shell = std::make_shared<korv::harness::BroadcastShell>();
  korv::CommandTable table(korv::product_command_rows());
  korv::ManagedStates states;
  states.manage(korv::new_app_state(*app_data));
  // The page's plugin commands answer as in the window; no desktop here, so
  // dialogs, opener and process answer "not available".
  table.add(korv::plugin_command_rows());
  states.manage(std::make_shared<korv::EventListeners>());
  if (options.test_commands) table.add(korv::testing::test_command_rows());
  korv::CommandBus bus(shell, std::move(table), std::move(states), std::make_shared<korv::Runtime>());
  return korv::harness::serve(bus, *shell, options.port);
}
