#include "logging/home_text.h"

#include <cstdlib>

#include "utf8/utf8.h"

namespace morvellan_server::logging {

std::optional<std::string> home_text() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home == nullptr) return std::nullopt;
    std::string text = utf8::lossy(home);
    if (text.size() < 2) return std::nullopt;
    return text;
}

void replace_home(std::string& text, std::string_view home) {
    if (home.empty()) return;
    std::size_t at = text.find(home);
    if (at == std::string::npos) return;
    std::string out;
    std::size_t from = 0;
    while (at != std::string::npos) {
        out.append(text, from, at - from);
        out += '~';
        from = at + home.size();
        at = text.find(home, from);
    }
    out.append(text, from);
    text = std::move(out);
}

}  // namespace morvellan_server::logging
