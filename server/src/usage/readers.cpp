// Which reader serves each agent kind.
#include <string>

#include "usage/antigravity.h"
#include "usage/cache.h"
#include "usage/claude.h"
#include "usage/codex.h"

namespace morvellan_server::usage::cache {

Reading read_kind(types::UsageSnapshot empty) {
    switch (empty.kind) {
        case types::AgentKind::Claude: return claude::fetch_usage(std::move(empty));
        case types::AgentKind::Codex: return codex::read_usage(std::move(empty));
        case types::AgentKind::Antigravity: return antigravity::read_usage(std::move(empty));
        case types::AgentKind::OpenCode: empty.error = "OpenCode has no plan limits to show"; return empty;
        case types::AgentKind::Api: break;
    }
    empty.error = "API providers bill per token and have no plan limits to show";
    return empty;
}

}  // namespace morvellan_server::usage::cache
