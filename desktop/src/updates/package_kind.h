// The package kind of the running program: whether it runs from an AppImage that it may replace.
// Only an AppImage is the kind a release ships; a .deb or a source build cannot install it.
#pragma once

#include <filesystem>
#include <optional>

namespace morvellan::updates {

// True only when `appimage` names a regular file (not through a link) in a folder this user may
// write, and `exe` lies under `appdir`: an APPIMAGE inherited from another AppImage, whose mount
// this program is not running from, is never taken for ours.
bool appimage_can_install(const std::optional<std::filesystem::path>& appimage,
                          const std::optional<std::filesystem::path>& appdir, const std::filesystem::path& exe);

// The same for this process: APPIMAGE, APPDIR and /proc/self/exe.
bool running_appimage();

}  // namespace morvellan::updates
