// Computer use: a picture of the main screen, and one pointer or keyboard step at a time, for the
// computer tools and the desktop's computer-use commands. The only code that touches the screen
// and the input devices (X11: XGetImage, RandR monitors, XTest).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "result.h"

namespace morvellan_server::harness::tools::computer {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::tools::computer";

// The button of a click whose JSON form names none: "left".
std::string default_button();

struct Move {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Move&) const = default;
};

struct Click {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::string button = default_button();  // as given: matched trimmed and without case
    bool doubleClick = false;               // JSON "double", a name C++ keeps for itself
    bool operator==(const Click&) const = default;
};

struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
};

struct Key {
    std::string key;
    std::vector<std::string> modifiers;  // held in this order, let go in the reverse
    bool operator==(const Key&) const = default;
};

struct Scroll {
    std::int32_t amount = 0;  // notches: positive scrolls down, or right when horizontal
    bool horizontal = false;
    bool operator==(const Scroll&) const = default;
};

// One input step; JSON tagged by "kind": "move", "click", "type", "key", "scroll".
using Action = std::variant<Move, Click, Type, Key, Scroll>;
MV_JSON_UNION(Action);

struct ScreenshotImage {
    std::string dataUrl;  // "data:image/png;base64," and the PNG file
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t screenWidth = 0;  // the screen in the coordinates actions use
    std::uint32_t screenHeight = 0;
    bool operator==(const ScreenshotImage&) const = default;
};
MV_JSON_RECORD(ScreenshotImage);

enum class ModifierKey : std::uint8_t { Control, Shift, Alt, Meta };

// The key a modifier name holds (trimmed, without case), or "Unknown modifier: <name as given>".
Result<ModifierKey> modifier_key(std::string_view name);

// The screen at (0, 0), else the first listed, as a PNG of 8-bit RGBA in a data URL.
Result<ScreenshotImage> capture_screen();

// capture_screen written to "screen-<ms>.png" (0600) in the folder, made with its parents (0700)
// when missing; a file or link of that name is replaced. Returns the file's path.
Result<std::filesystem::path> screenshot_to_file(const std::filesystem::path& folder);

// Carries out one step on an input connection of its own. Names are checked before any input is
// sent; positions are clamped into the screen, a scroll to at most 1000 notches.
Status perform(const Action& action);

// The report of a performed click, type, key or scroll ("Click left at 3, 4"); a move has none and
// gives "Moved the pointer".
std::string describe_action(const Action& action);

}  // namespace morvellan_server::harness::tools::computer
