#pragma once

#include "app/folders.hpp"

namespace korv::platform {

// System folders as GLib reports them (XDG_DATA_HOME and its fallbacks).
class GlibFolders final : public Folders {
 public:
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  // As xdg-user-dirs names it; GLib reads that once per process.
  std::expected<std::filesystem::path, std::string> downloads_dir() const override;
};

}  // namespace korv::platform
