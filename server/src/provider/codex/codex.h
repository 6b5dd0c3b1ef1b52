// The models Codex lists, as the picker shows them.
#pragma once

#include <vector>

#include "provider/cli_info/records.h"
#include "provider/codex/info.h"

namespace morvellan_server::provider::codex {

namespace input {
// The models Codex lists, as picker entries.
std::vector<cli_info::ModelOption> visible_models(const std::vector<cli_info::CodexModel>& models);
}  // namespace input

}  // namespace morvellan_server::provider::codex
