#pragma once

// How the program makes its window shell, without pulling GTK headers in.

#include <memory>

#include "app/run_app.hpp"
#include "app/window_shell.hpp"

namespace korv::platform {

std::shared_ptr<WindowShell> make_desktop_shell(const AppContext& context);

}  // namespace korv::platform
