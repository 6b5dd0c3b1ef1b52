// Small texts the rules share: MCP names as the CLIs write them, and the files of a patch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvellan_server::permissions {

// Every byte that is not an ASCII letter, digit, "-" or "_" becomes "_".
std::string sanitize_name(std::string_view text);

// The paths of the "*** Add File: ", "*** Update File: ", "*** Delete File: " and "*** Move to: "
// lines of an apply_patch text, trimmed, in order, neither deduplicated nor checked.
std::vector<std::string> apply_patch_paths(std::string_view patch);

}  // namespace morvellan_server::permissions
