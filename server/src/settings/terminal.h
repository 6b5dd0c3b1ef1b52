// The terminal group of the settings record: the shell a new terminal starts and the options of
// the terminal view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/declare.h"

namespace morvellan_server::settings {

enum class DetectLocale : std::uint8_t { Auto, Off, On };
MV_JSON_ENUM(DetectLocale);

enum class CursorStyle : std::uint8_t { Block, Line, Underline };
MV_JSON_ENUM(CursorStyle);

enum class RightClickBehavior : std::uint8_t { Default, CopyPaste, Paste, SelectWord, Nothing };
MV_JSON_ENUM(RightClickBehavior);

struct TerminalSettings {
    // Applied in name order to a new shell's environment: a text sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> env;
    bool inheritEnv = true;
    std::optional<std::string> cwd;
    DetectLocale detectLocale = DetectLocale::Auto;
    std::optional<std::string> fontFamily;
    float fontSize = 14.0f;
    float lineHeight = 1.0f;
    float letterSpacing = 0.0f;
    std::string fontWeight = "normal";
    std::string fontWeightBold = "bold";
    CursorStyle cursorStyle = CursorStyle::Block;
    bool cursorBlinking = false;
    std::uint32_t cursorWidth = 1;
    std::uint32_t scrollback = 1000;
    bool copyOnSelection = false;
    RightClickBehavior rightClickBehavior = RightClickBehavior::CopyPaste;
    bool altClickMovesCursor = true;
    bool macOptionIsMeta = false;
    bool drawBoldTextInBrightColors = true;
    float minimumContrastRatio = 4.5f;
    bool smoothScrolling = false;
    float mouseWheelScrollSensitivity = 1.0f;
    float fastScrollSensitivity = 5.0f;
    bool operator==(const TerminalSettings&) const = default;
};
MV_JSON_RECORD(TerminalSettings);

}  // namespace morvellan_server::settings
