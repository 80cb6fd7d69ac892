/*
 * Reads, removes and lays out the small settings files. Both readers open a descriptor and hand it
 * to one shared loop that also closes it; they differ in what counts as absent and in whether the
 * bytes must be UTF-8. The pretty printers join parts that are already rendered as JSON, so a
 * nested value is rendered first and its text passed to the outer call.
 */
#include "app/commands/project/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

std::string indentation(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

}  // namespace

namespace {

// Takes ownership of `fd` and closes it on both exits, so a caller must not close it again.
std::expected<std::string, OsError> read_all_and_close(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any bytes arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Captured before the close, which may overwrite errno.
      const OsError error = OsError::from_errno();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<std::optional<std::string>, OsError> read_utf8_file_if_present(
    const std::filesystem::path& file) {
  struct stat info {};
  // A file that disappears between this check and the open is an error, not none.
  if (::stat(file.c_str(), &info) != 0) return std::optional<std::string>();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  auto text = read_all_and_close(fd);
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) return std::unexpected(OsError::invalid_utf8());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::string>, OsError> read_file_if_present(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(OsError::from_errno());
  }
  auto bytes = read_all_and_close(fd);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, OsError> remove_file_if_present(const std::filesystem::path& file) {
  struct stat info {};
  // lstat does not follow links, so a dangling link is found and the link itself is removed, not
  // its target.
  if (::lstat(file.c_str(), &info) != 0) return {};
  if (::unlink(file.c_str()) != 0) return std::unexpected(OsError::from_errno());
  return {};
}

std::expected<void, OsError> create_folder_with_parents(const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that exists already is not an error here.
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(OsError::from(error));
  return {};
}

std::string json_string_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string pretty_object(const PrettyMembers& members, int indent) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The key is escaped here, but the value goes in as it stands and must be valid JSON text. At
    // indent 0 the member a with text 1 becomes a line of two spaces, then "a": 1.
    out += indentation(indent + 1) + json_string_text(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + indentation(indent) + "}";
}

std::string pretty_array(const std::vector<std::string>& elements, int indent) {
  if (elements.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    out += indentation(indent + 1) + elements[i];
    out += i + 1 < elements.size() ? ",\n" : "\n";
  }
  return out + indentation(indent) + "]";
}

}  // namespace korv
