#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korv {

// The application identifier, the name of our folder inside the system's
// per-user folders.
inline constexpr std::string_view app_identifier = "com.ostrel.korvel";

// The system folders the application uses; platform/ implements them.
class Folders {
 public:
  virtual ~Folders() = default;

  // The per-user application-data folder joined with app_identifier. Only
  // resolved: whoever first writes into it creates it.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  // The current user's Downloads folder; "unknown path" when the system
  // names none.
  virtual std::expected<std::filesystem::path, std::string> downloads_dir() const = 0;
};

}  // namespace korv
