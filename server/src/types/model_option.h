// One entry of a model list, as the model picker and the agents' model lookup read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::types {

// The entry "Default" has no id.
struct ModelOption {
    std::optional<std::string> id;
    std::string label;
    std::optional<std::string> defaultModel;
    bool isLegacy = false;
    std::optional<std::vector<std::string>> efforts;  // none where the list's source does not say
    std::optional<std::uint64_t> contextWindow;
    bool operator==(const ModelOption&) const = default;
};
MV_JSON_RECORD(ModelOption);

}  // namespace morvellan_server::types
