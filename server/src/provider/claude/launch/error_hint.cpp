#include "provider/claude/launch/error_hint.h"

#include <cstddef>
#include <string_view>

#include "utf8/utf8.h"

namespace morvellan_server::provider::claude::launch {
namespace {

// Folds the characters whose lower case holds an ASCII letter; the rest as it is.
std::string lower_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const utf8::Char ch : utf8::chars(text)) {
        const char32_t code = ch.code_point;
        if (!ch.valid) {
            out.append(ch.bytes);
        } else if (code < 0x80) {
            out.push_back(code >= 'A' && code <= 'Z' ? static_cast<char>(code - 'A' + 'a') : static_cast<char>(code));
        } else if (code == 0x0130) {
            out += "i\xCC\x87";  // İ: i with a dot above
        } else if (code == 0x212A) {
            out.push_back('k');  // the Kelvin sign
        } else {
            out.append(ch.bytes);
        }
    }
    return out;
}

}  // namespace

std::string error_hint(std::string text) {
    const std::string lower = lower_for_search(text);
    if (lower.find("does not support this model") != std::string::npos) {
        return text +
               "\n\nUpdate Claude Code: run `claude update` in a terminal, then try again, or pick another model.";
    }
    for (const char* phrase : {"not logged in", "/login", "invalid api key", "oauth token", "authentication_error",
                               "authentication failed"}) {
        if (lower.find(phrase) != std::string::npos) {
            return text + "\n\nSign in to Claude Code: run `claude` in a terminal and type /login, then try again.";
        }
    }
    return text;
}

}  // namespace morvellan_server::provider::claude::launch
