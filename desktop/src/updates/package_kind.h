// The package kind of the running program: whether it runs from an AppImage that it may replace.
// Only an AppImage is the kind a release ships; a .deb or a source build cannot install it.
#pragma once

#include <filesystem>
#include <optional>

namespace morvellan::updates {

// True when both are absolute and `exe` lies under `appdir`: this program runs from the mount of
// the AppImage that APPIMAGE names, not one inherited from another AppImage.
bool runs_from_appimage(const std::optional<std::filesystem::path>& appimage,
                        const std::optional<std::filesystem::path>& appdir, const std::filesystem::path& exe);

// True only when this program runs from the AppImage (runs_from_appimage) and `appimage` leads,
// itself or through links, to a regular file in a folder this user may write.
bool appimage_can_install(const std::optional<std::filesystem::path>& appimage,
                          const std::optional<std::filesystem::path>& appdir, const std::filesystem::path& exe);

// The same for this process: APPIMAGE, APPDIR and /proc/self/exe.
bool running_appimage();

// runs_from_appimage for this process.
bool running_from_appimage();

}  // namespace morvellan::updates
