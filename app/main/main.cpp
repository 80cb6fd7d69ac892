#include <iostream>

#include "core/log.hpp"
#include "platform/glib_folders.hpp"

// Placeholder program until the window arrives: opens the log and exits.
int main() {
  const korv::platform::GlibFolders folders;
  const auto app_data_dir = folders.app_data_dir();
  if (!app_data_dir) {
    std::cerr << "app-data directory resolves on supported platforms: " << app_data_dir.error()
              << '\n';
    return 1;
  }
  korv::log::init(*app_data_dir);
  korv::log::info("korv_app", "Korvel {} starting", KORV_VERSION);
  return 0;
}
