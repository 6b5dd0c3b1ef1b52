#include "provider/parsed/non_blank.h"

#include "utf8/space.h"

namespace morvellan_server::provider::parsed {

std::vector<std::string> non_blank_list(const std::optional<std::string>& text) {
    if (!text || utf8::trim_space(*text).empty()) return {};
    return {*text};
}

}  // namespace morvellan_server::provider::parsed
