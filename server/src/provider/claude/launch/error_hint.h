// What the person can do about a Claude Code failure, added to its error text.
#pragma once

#include <string>

namespace morvellan_server::provider::claude::launch {

// The text, then after a blank line the update hint for an unsupported model or the sign-in hint
// for a missing or refused login (the search ignores case); else the text unchanged.
std::string error_hint(std::string text);

}  // namespace morvellan_server::provider::claude::launch
