// Managed state: how the shell themes its window and tray icons for a logo value. The headless
// shell has no icons and leaves `apply` empty.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace morvellan::commands {

struct AppIcon {
    std::function<void(const std::optional<std::string>& logo)> apply;
};

}  // namespace morvellan::commands
