// The program: the window shell from platform/, everything else from app/.

#include "app/assets.hpp"
#include "app/run_app.hpp"
#include "platform/desktop_shell.hpp"

int main() { korv::run_app(korv::platform::make_desktop_shell, korv::asset_server(korv::embedded_assets())); }
