// Unicode lower case for texts that may hold stray bytes.
#pragma once

#include <string>
#include <string_view>

namespace morvellan_server::utf8 {

// Each character in its Unicode lower case (simple mapping); stray bytes stay as they are.
std::string lower(std::string_view text);

}  // namespace morvellan_server::utf8
