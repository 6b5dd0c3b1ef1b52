#include "types/agent_kind.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(AgentKind) {
    // "gemini" is an older name of the Antigravity program: read, never written.
    static const auto d = json::enumeration<AgentKind>({
        {"claude", AgentKind::Claude},
        {"codex", AgentKind::Codex},
        {"antigravity", AgentKind::Antigravity},
        {"gemini", AgentKind::Antigravity},
        {"opencode", AgentKind::OpenCode},
        {"api", AgentKind::Api},
    });
    return d;
}

std::string_view text(AgentKind kind) { return json::text_of(kind); }

std::optional<AgentKind> kind_of_text(std::string_view text) {
    for (auto i = static_cast<std::uint8_t>(AgentKind::Claude); i <= static_cast<std::uint8_t>(AgentKind::Api); ++i) {
        if (types::text(static_cast<AgentKind>(i)) == text) return static_cast<AgentKind>(i);
    }
    return std::nullopt;
}

std::string_view debug_name(AgentKind kind) {
    switch (kind) {
        case AgentKind::Claude: return "Claude";
        case AgentKind::Codex: return "Codex";
        case AgentKind::Antigravity: return "Antigravity";
        case AgentKind::OpenCode: return "OpenCode";
        case AgentKind::Api: return "Api";
    }
    return "Claude";
}

}  // namespace morvellan_server::types
