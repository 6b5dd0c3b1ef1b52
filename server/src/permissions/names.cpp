#include "permissions/names.h"

#include <array>

#include "system/lines.h"
#include "utf8/space.h"

namespace morvellan_server::permissions {

std::string sanitize_name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return out;
}

std::vector<std::string> apply_patch_paths(std::string_view patch) {
    static constexpr std::array<std::string_view, 4> kHeads = {
        "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
    std::vector<std::string> out;
    for (std::string_view line : system::Lines(patch, system::CarriageReturn::Dropped)) {
        for (std::string_view head : kHeads) {
            if (line.starts_with(head)) {
                out.emplace_back(utf8::trim_space(line.substr(head.size())));
                break;
            }
        }
    }
    return out;
}

}  // namespace morvellan_server::permissions
