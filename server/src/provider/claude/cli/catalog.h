// The model catalog Claude Code keeps in its cache folder; never fetched, only read.
#pragma once

#include <optional>
#include <vector>

#include "json/value_fwd.h"
#include "provider/cli_info/records.h"

namespace morvellan_server::provider::claude::cli {

// The models of the chosen file of "cache/model-catalog" in the configuration folder: a file of
// surface "cc" before any other, then the greatest "fetchedAt", a tie going to the file later in
// byte order of names. Empty when nothing usable is there, or the chosen file has no model array.
std::vector<cli_info::ClaudeModel> model_catalog();

// One catalog entry; none when it has no string "id".
std::optional<cli_info::ClaudeModel> catalog_model(const json::Value& entry);

// The models as model picker entries, in the same order.
std::vector<cli_info::ModelOption> model_options(const std::vector<cli_info::ClaudeModel>& models);

}  // namespace morvellan_server::provider::claude::cli
