#include "harness/tools/describe/display_path.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::describe {
namespace {

// The offset in `path` just after the root's components and the separators that follow them, or
// none when the root's components are not a leading run of the path's.
std::optional<std::size_t> after_root(std::string_view path, std::string_view root) {
    std::size_t p = 0;
    std::size_t r = 0;
    const auto skip = [](std::string_view text, std::size_t& at) {
        while (at < text.size() && text[at] == '/') ++at;
    };
    if (path.starts_with('/') != root.starts_with('/')) return std::nullopt;
    skip(path, p);
    skip(root, r);
    while (r < root.size()) {
        const std::size_t root_end = std::min(root.find('/', r), root.size());
        const std::size_t path_end = std::min(path.find('/', p), path.size());
        if (root.substr(r, root_end - r) != path.substr(p, path_end - p)) return std::nullopt;
        r = root_end;
        p = path_end;
        skip(root, r);
        skip(path, p);
    }
    return p;
}

}  // namespace

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    return after_root(path.native(), root.native()).has_value();
}

std::string display_path(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string_view text = path.native();
    const auto rest = after_root(text, root.native());
    return utf8::lossy(rest ? text.substr(*rest) : text);
}

}  // namespace morvellan_server::harness::tools::describe
