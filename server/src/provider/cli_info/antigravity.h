// The Antigravity CLI's models, as its "models" command lists them.
#pragma once

#include <string_view>
#include <vector>

#include "provider/cli_info/records.h"

namespace morvellan_server::provider::cli_info {

// One option per line "id<TAB>label"; empty when the CLI is missing, slow or fails.
std::vector<ModelOption> antigravity_models();

// The lines of the "models" output, as antigravity_models reads them.
std::vector<ModelOption> parse_antigravity_models(std::string_view output);

}  // namespace morvellan_server::provider::cli_info
