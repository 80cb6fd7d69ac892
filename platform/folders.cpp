/*
 * Asks GLib for the user's data and download folders, and turns a null or empty answer into an
 * error text so that no path is built from nothing.
 */
#include <glib.h>

#include "platform/glib_folders.hpp"

namespace korv::platform {

std::expected<std::filesystem::path, std::string> GlibFolders::app_data_dir() const {
  const gchar* user_data = g_get_user_data_dir();
  if (user_data == nullptr || *user_data == '\0') {
    return std::unexpected(std::string("the user data folder is unknown"));
  }
  // GLib owns the string; the path copies it.
  return std::filesystem::path(user_data) / app_identifier;
}

std::expected<std::filesystem::path, std::string> GlibFolders::downloads_dir() const {
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads == nullptr || *downloads == '\0') return std::unexpected(std::string("unknown path"));
  return std::filesystem::path(downloads);
}

}  // namespace korv::platform
