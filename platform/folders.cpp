#include <glib.h>

#include "platform/glib_folders.hpp"

namespace korv::platform {

std::expected<std::filesystem::path, std::string> GlibFolders::app_data_dir() const {
  const gchar* user_data = g_get_user_data_dir();
  if (user_data == nullptr || *user_data == '\0') {
    return std::unexpected(std::string("the user data folder is unknown"));
  }
  return std::filesystem::path(user_data) / app_identifier;
}

}  // namespace korv::platform
