/*
 * Builds one template list, built-in ones first and the user's after them; names are not made
 * unique, so a lookup that takes the first match depends on this order.
 */
#include "app/commands/ingest/ingest_templates.hpp"

#include "ingest/ingest_app_error.hpp"
#include "ingest/template_listing.hpp"

namespace korv {

std::expected<std::vector<Template>, AppError> load_all_templates(const AppState& state) {
  auto templates = builtin_templates();
  if (!templates) return std::unexpected(app_error_from_ingest(std::move(templates.error())));
  auto user = load_user_templates(state.app_data_dir / "templates");
  if (!user) return std::unexpected(app_error_from_ingest(std::move(user.error())));
  for (Template& t : *user) templates->push_back(std::move(t));
  return std::move(*templates);
}

}  // namespace korv
