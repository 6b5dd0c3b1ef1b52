// The parsed value's name for declarations, without the JSON library (json/value.h defines it).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace morvellan_server::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

}  // namespace morvellan_server::json
