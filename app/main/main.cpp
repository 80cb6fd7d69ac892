// The program: the window shell from platform/, everything else from app/.

#include "app/assets.hpp"
#include "app/run_app.hpp"
#include "platform/desktop_shell.hpp"

namespace {

korv::SchemeAnswer serve_embedded(std::string_view request_path) {
  korv::AssetAnswer answer = korv::resolve_asset(korv::embedded_assets(), request_path);
  return korv::SchemeAnswer{.status = answer.status,
                            .content_type = std::move(answer.content_type),
                            .body = std::move(answer.body)};
}

}  // namespace

int main() { korv::run_app(korv::platform::make_desktop_shell, serve_embedded); }
