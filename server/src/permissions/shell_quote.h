// Command arguments written as POSIX shell words, so a list given as arguments becomes one line
// that the command splitter takes apart again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"

namespace morvellan_server::permissions {

// The text as one shell word: single-quoted, each "'" written as '\''.
std::string shell_quote_text(std::string_view text);

// Each string of the array quoted as above, in order; items of other types (and a value that is
// not an array) give nothing.
std::vector<std::string> shell_quote(const json::Value& items);

}  // namespace morvellan_server::permissions
