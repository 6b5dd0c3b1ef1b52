#include "system/fs/expand_home.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utf8/space.h"

namespace morvellan_server::system::fs {
namespace {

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
    text = utf8::trim_space(text);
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
