#pragma once

// Every log target in one place. A record's target is a short area name, or
// else the module path of the code that logs: korv_app, then the module's
// folder and file below it, so the layering of the name shows the module.

#include <string_view>

namespace korv::log::target {

// Areas.
inline constexpr std::string_view analytics = "analytics";
inline constexpr std::string_view tiles = "tiles";
inline constexpr std::string_view update = "update";
// The page's own records, followed by ":" and their source location when known.
inline constexpr std::string_view webview = "webview";

// Modules.
inline constexpr std::string_view app = "korv_app";
inline constexpr std::string_view bus = "korv_app::bus";
inline constexpr std::string_view jobs = "korv_app::jobs";
inline constexpr std::string_view state = "korv_app::state";
inline constexpr std::string_view shell = "korv_app::shell";
inline constexpr std::string_view mcp_server = "korv_app::mcp::server";
inline constexpr std::string_view project_lifecycle = "korv_app::commands::project_lifecycle";
inline constexpr std::string_view track_segmentation = "korv_app::commands::track_segmentation";
inline constexpr std::string_view support_report = "korv_app::commands::support_report";
inline constexpr std::string_view schema = "korv_app::storage::schema";
inline constexpr std::string_view template_listing = "korv_app::ingest::template_listing";

}  // namespace korv::log::target
