// The names an action may give for a button or a key, matched trimmed and without case.
#pragma once

#include <optional>
#include <string_view>

namespace morvellan_server::harness::tools::computer::internal {

enum class NamedKey {
    Return,
    Tab,
    Escape,
    Space,
    BackSpace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown
};

// A key of the key table, or one character pressed as a key.
struct KeyChoice {
    std::optional<NamedKey> named;
    char32_t character = 0;
};

// The X button number: 1 for "left", 2 "middle", 3 "right".
std::optional<unsigned> button_number(std::string_view name);

std::optional<KeyChoice> key_choice(std::string_view name);

}  // namespace morvellan_server::harness::tools::computer::internal
