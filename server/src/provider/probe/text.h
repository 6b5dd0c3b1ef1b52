// Trimming the texts agent CLIs print and users type.
#pragma once

#include <string_view>

namespace morvellan_server::provider::probe {

// The text without ASCII white space at either end.
inline std::string_view trim_white(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace morvellan_server::provider::probe
