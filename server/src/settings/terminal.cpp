#include "settings/terminal.h"

#include "json/record.h"

namespace morvellan_server::settings {

MV_JSON_ENUM(DetectLocale) {
    static const auto d = json::enumeration<DetectLocale>({
        {"auto", DetectLocale::Auto},
        {"off", DetectLocale::Off},
        {"on", DetectLocale::On},
    });
    return d;
}

MV_JSON_ENUM(CursorStyle) {
    static const auto d = json::enumeration<CursorStyle>({
        {"block", CursorStyle::Block},
        {"line", CursorStyle::Line},
        {"underline", CursorStyle::Underline},
    });
    return d;
}

MV_JSON_ENUM(RightClickBehavior) {
    static const auto d = json::enumeration<RightClickBehavior>({
        {"default", RightClickBehavior::Default},
        {"copyPaste", RightClickBehavior::CopyPaste},
        {"paste", RightClickBehavior::Paste},
        {"selectWord", RightClickBehavior::SelectWord},
        {"nothing", RightClickBehavior::Nothing},
    });
    return d;
}

MV_JSON_RECORD(TerminalSettings) {
    using T = TerminalSettings;
    static const auto d = json::record<T>(
        "TerminalSettings", {
                                json::defaulted<&T::env>("env"),
                                json::defaulted<&T::inheritEnv>("inheritEnv"),
                                json::optional_defaulted<&T::cwd>("cwd"),
                                json::defaulted<&T::detectLocale>("detectLocale"),
                                json::optional_defaulted<&T::fontFamily>("fontFamily"),
                                json::defaulted<&T::fontSize>("fontSize"),
                                json::defaulted<&T::lineHeight>("lineHeight"),
                                json::defaulted<&T::letterSpacing>("letterSpacing"),
                                json::defaulted<&T::fontWeight>("fontWeight"),
                                json::defaulted<&T::fontWeightBold>("fontWeightBold"),
                                json::defaulted<&T::cursorStyle>("cursorStyle"),
                                json::defaulted<&T::cursorBlinking>("cursorBlinking"),
                                json::defaulted<&T::cursorWidth>("cursorWidth"),
                                json::defaulted<&T::scrollback>("scrollback"),
                                json::defaulted<&T::copyOnSelection>("copyOnSelection"),
                                json::defaulted<&T::rightClickBehavior>("rightClickBehavior"),
                                json::defaulted<&T::altClickMovesCursor>("altClickMovesCursor"),
                                json::defaulted<&T::macOptionIsMeta>("macOptionIsMeta"),
                                json::defaulted<&T::drawBoldTextInBrightColors>("drawBoldTextInBrightColors"),
                                json::defaulted<&T::minimumContrastRatio>("minimumContrastRatio"),
                                json::defaulted<&T::smoothScrolling>("smoothScrolling"),
                                json::defaulted<&T::mouseWheelScrollSensitivity>("mouseWheelScrollSensitivity"),
                                json::defaulted<&T::fastScrollSensitivity>("fastScrollSensitivity"),
                            });
    return d;
}

}  // namespace morvellan_server::settings
