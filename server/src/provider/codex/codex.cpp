#include "provider/codex/codex.h"

namespace morvellan_server::provider::codex {

namespace input {

std::vector<cli_info::ModelOption> visible_models(const std::vector<cli_info::CodexModel>& models) {
    std::vector<cli_info::ModelOption> options;
    for (const auto& model : models) {
        if (!model.listed) continue;
        options.push_back({.id = model.slug,
                           .label = model.displayName,
                           .efforts = model.efforts,
                           .contextWindow = model.contextWindow});
    }
    return options;
}

}  // namespace input

}  // namespace morvellan_server::provider::codex
