#include "activation/activation.h"

#include <memory>

namespace morvellan::activation {

std::optional<std::string> before_handoff(const command_table::AppHandle& app) {
    const std::shared_ptr<TokenSource> source = app.state().get<TokenSource>();
    if (!source || !source->token) return std::nullopt;
    std::optional<std::string> token = source->token();
    if (token && token->empty()) return std::nullopt;
    return token;
}

}  // namespace morvellan::activation
