// Home paths as the user reads them in logs and reports.
#pragma once

#include <string>
#include <string_view>

namespace morvellan_server::permissions {

// The path with a leading home folder (HOME, when absolute) written "~": "~" for the home itself,
// "~/x" below it. A path that only shares a prefix ("/home/ann2" for "/home/ann") and every other
// path come back unchanged.
std::string tilde_path(std::string_view path);
std::string tilde_path(std::string_view path, std::string_view home);

}  // namespace morvellan_server::permissions
