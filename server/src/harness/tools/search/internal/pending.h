// Stand-ins for the file tools' rules until they land: the display path, the binary rule and the
// decoding rule.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::search::detail {

inline std::string display_path(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::filesystem::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return utf8::lossy(path.string());
    if (relative == ".") return {};
    return utf8::lossy(relative.string());
}

inline constexpr std::size_t kBinaryProbe = 8192;

inline bool is_binary(std::string_view head) {
    return head.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

inline std::string decode(std::string_view bytes) { return utf8::lossy(bytes); }

}  // namespace morvellan_server::harness::tools::search::detail
