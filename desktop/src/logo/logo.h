// The application icon themes: 24 names, each a 512 × 512 PNG of our own drawing, chosen by the
// settings' `logo` value.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan::logo {

inline constexpr std::string_view kLogTarget = "morvellan_lib::logo";
inline constexpr int kSize = 512;
inline constexpr std::string_view kDefaultTheme = "flare";

inline constexpr std::array<std::string_view, 24> kThemes = {
    "original",  "sunrise",     "meadow",     "lagoon",      "peach",    "lilac",    "electric", "tropic",
    "popsicle",  "arcade",      "zest",       "neon-mint",   "flare",    "lime-pop", "sherbet",  "mono-pink",
    "mono-blue", "mono-violet", "mono-green", "mono-orange", "gunmetal", "midnight", "gold",     "snow",
};

struct Theme {
    std::string_view name;
    // The PNG file's bytes, drawn once per theme and kept for the process.
    const std::string& png;
};

// The theme named exactly `logo`, else "flare".
Theme theme(const std::optional<std::string>& logo);

// Writes the theme's PNG to `<local data>/logos/<name>.png`, replacing it, and returns the path;
// none (after the warning "notification icon could not be written: ") when it cannot be written.
std::optional<std::string> write_icon_file(const std::filesystem::path& local_data,
                                           const std::optional<std::string>& logo);

}  // namespace morvellan::logo
