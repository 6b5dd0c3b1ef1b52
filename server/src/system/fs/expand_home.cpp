#include "system/fs/expand_home.h"

#include <cstdlib>
#include <string_view>
#include <string>
#include <vector>

#include "utf8/utf8.h"

namespace morvellan_server::system::fs {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    // Every space character is at most three bytes long.
    for (bool again = true; again && !text.empty();) {
        again = false;
        char32_t c;
        if (const std::size_t n = utf8::decode(text, 0, c); n != 0 && is_unicode_space(c)) {
            text.remove_prefix(n);
            again = true;
        }
    }
    for (bool again = true; again && !text.empty();) {
        again = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            char32_t c;
            if (utf8::decode(text, text.size() - n, c) == n && is_unicode_space(c)) {
                text.remove_suffix(n);
                again = true;
                break;
            }
        }
    }
    return text;
}

std::filesystem::path normalise(const std::string& path) {
    const bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string_view> kept;
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out;
}

}  // namespace

std::filesystem::path expand_home(const std::filesystem::path& base, std::string_view text) {
    text = trim(text);
    std::filesystem::path path;
    if (text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        path = std::filesystem::path(home ? home : "") / std::string(text.substr(2));
    } else {
        path = std::string(text);
    }
    if (!path.native().starts_with('/')) path = base / path;
    return normalise(path.native());
}

}  // namespace morvellan_server::system::fs
