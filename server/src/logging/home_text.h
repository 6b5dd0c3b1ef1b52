// The user's home folder as the chat logs and support reports write it: "~".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::logging {

// HOME, else USERPROFILE, invalid sequences replaced; none when unset or shorter than 2 bytes, so
// that a home of "/" does not turn every slash into "~".
std::optional<std::string> home_text();

// Every occurrence of `home` in `text` written "~".
void replace_home(std::string& text, std::string_view home);

}  // namespace morvellan_server::logging
