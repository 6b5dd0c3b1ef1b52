// The resources list of a permission call from an optional text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvellan_server::provider::parsed {

// The text unchanged (not trimmed) as the one element; nothing when there is none or it holds only
// Unicode white space.
std::vector<std::string> non_blank_list(const std::optional<std::string>& text);

}  // namespace morvellan_server::provider::parsed
