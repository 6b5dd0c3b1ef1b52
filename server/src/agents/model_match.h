// How an agent's model (an id, or a provider and an id joined by "/") names one of a CLI's listed models.
#pragma once

#include <string_view>

namespace morvellan_server::agents {

// The id is the whole text or its part after the last "/": "a/b/c" names "a/b/c" and "c", never "b/c".
inline bool names_model(std::string_view spec, std::string_view id) {
    const std::size_t slash = spec.rfind('/');
    return id == spec || (slash != std::string_view::npos && id == spec.substr(slash + 1));
}

}  // namespace morvellan_server::agents
