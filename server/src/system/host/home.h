// The user's home folder, as the agent CLIs find it.
#pragma once

#include <filesystem>
#include <optional>

namespace morvellan_server::system::host {

// HOME when it is an absolute path, else the home of the user's passwd entry when that is
// absolute, else none. Never a relative path: a relative home would make lookups depend on the
// current folder.
std::optional<std::filesystem::path> home_folder();

}  // namespace morvellan_server::system::host
