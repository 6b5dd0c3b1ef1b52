// The major version of the installed OpenCode CLI, which chooses between its run form and the
// bridge form.
#pragma once

#include <cstdint>

namespace morvellan_server::provider::opencode {

// 1 until the CLI's own version is read; tests may choose another answer.
std::uint64_t cli_version();
void set_cli_version(std::uint64_t major);

}  // namespace morvellan_server::provider::opencode
