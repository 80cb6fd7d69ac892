// project_info and project_open: the open project, and opening one of the
// recent projects by its folder name.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/project/project_lifecycle.hpp"
#include "app/mcp/tools/tool_args.hpp"
#include "app/mcp/tools/tools.hpp"
#include "core/utf8.hpp"
#include "storage/schema.hpp"

namespace korv::tools {
namespace {

// The last normal component: "/a/b/" and "/a/b/." give "b"; "/" and a path
// ending in ".." have none.
std::optional<std::string_view> folder_name(std::string_view path) {
  // The result is a view into `path`, so the caller must keep that text alive while using it.
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    // This check must come before the prefix is removed: npos + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // Only a final ".." counts: "/a/../b" still gives "b", since the later part has replaced it.
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Only A to Z are folded, independent of the locale. The bytes of other UTF-8 letters pass
// unchanged, so "É" and "é" stay different.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_folder_name(std::string_view a, std::string_view b) {
  // Folding never changes the length, so names of different sizes cannot match, and the loop may
  // index both by `i`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

ToolError no_match(std::string_view name, const std::vector<RecentItem>& items) {
  std::string known;
  for (const RecentItem& item : items) {
    // The text is kept in a local because `folder` is a view into it.
    const std::string text = utf8_lossy(item.path);
    const auto folder = folder_name(text);
    if (!folder) continue;
    if (!known.empty()) known += ", ";
    known += *folder;
  }
  // Also the answer when the list has items but none of their paths has a folder name.
  if (known.empty()) known = "(none)";
  return ToolError::failed("no recent project named " + json::debug_string(name) + "; known projects: " + known);
}

// The first match wins. With "/x/Site" before "/y/site" in the list, "SITE" gives "/x/Site", and
// the second cannot be reached by name. The whole path is returned, not just the folder.
std::optional<std::string> matching_path(std::string_view name, const std::vector<RecentItem>& items) {
  for (const RecentItem& item : items) {
    std::string text = utf8_lossy(item.path);
    const auto folder = folder_name(text);
    if (folder && same_folder_name(*folder, name)) return text;
  }
  return std::nullopt;
}

void tell_window(const ToolContext& context, const std::string& dir) {
  if (context.events == nullptr) return;
  json::Value payload = json::Value::object();
  payload["dir"] = dir;
  context.events->emit_event(kProjectChangedEventName, json::to_text(payload));
}

}  // namespace

ToolOutcome project_info(const json::Value&, const ToolContext& context) {
  auto dir = active_project_dir(context.state);
  if (!dir) return std::unexpected(tool_error(dir.error()));
  json::Value info = json::Value::object();
  // No open project is an ordinary answer with the same three keys; only a failure to read the
  // state is an error.
  if (*dir) {
    info["dir"] = utf8_lossy((*dir)->native());
    info["isOpen"] = true;
    // This is the program's own constant, while project_open reports the version read from the
    // store.
    info["schemaVersion"] = kSchemaVersion;
  } else {
    info["dir"] = nullptr;
    info["isOpen"] = false;
    info["schemaVersion"] = nullptr;
  }
  return info;
}

ToolOutcome project_open(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<ProjectOpenArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  AppState& state = context.state;
  auto items = project_recent(state.app_data_dir);
  if (!items) return std::unexpected(tool_error(items.error()));
  // The name is compared with folder names from the recent list and is not used as a path itself.
  const std::optional<std::string> path = matching_path(args->name, *items);
  if (!path) return std::unexpected(no_match(args->name, *items));
  const std::filesystem::path folder(*path);
  // Each step that can fail up to the install returns early, so a refusal leaves the active
  // project as it was.
  if (auto checked = check_existing_project(folder); !checked) return std::unexpected(tool_error(checked.error()));

  const auto start = std::chrono::steady_clock::now();
  auto store = ProjectStore::open(folder);
  if (!store) return std::unexpected(tool_error(std::move(store.error())));
  const std::uint64_t open_ms = whole_ms_since(start);
  // The version is read now because the store is moved into the active project below and must not
  // be used after that. The time was taken before this read, so "openMs" covers the opening alone.
  auto version = store->schema_version();
  if (!version) return std::unexpected(tool_error(std::move(version.error())));

  if (auto installed = set_active_project(state, ActiveProject{folder, std::move(*store)}); !installed) {
    return std::unexpected(tool_error(installed.error()));
  }
  // The window still shows the project it had and reloads the recent list
  // on the event, so the list is written first. The project is active even
  // when that write fails: the window is told before the failure is answered.
  auto touched = touch_recent_project(state.app_data_dir, folder);
  tell_window(context, *path);
  if (!touched) return std::unexpected(tool_error(touched.error()));
  json::Value opened = json::Value::object();
  opened["dir"] = *path;
  opened["openMs"] = open_ms;
  opened["schemaVersion"] = *version;
  return opened;
}

}  // namespace korv::tools
