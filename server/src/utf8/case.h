// Unicode lower and upper case for texts that may hold stray bytes.
#pragma once

#include <string>
#include <string_view>

namespace morvellan_server::utf8 {

// Each character in its Unicode lower case (simple mapping); stray bytes stay as they are.
std::string lower(std::string_view text);

// Only A-Z lowered, every other byte kept: for names compared ASCII-blind (schemes, extensions).
std::string ascii_lower(std::string_view text);

// The full Unicode mappings, which may change a text's length: "ß" upper-cases to "SS", "İ"
// lower-cases to "i" and U+0307, a capital sigma ending a word to "ς" (GLib's, which keeps the dotted
// and dotless i apart only under a Turkish or Azeri locale). Stray bytes become U+FFFD first.
std::string full_lower(std::string_view text);
std::string full_upper(std::string_view text);

}  // namespace morvellan_server::utf8
