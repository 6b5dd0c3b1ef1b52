#include "orchestration/output/ingest/read/read.h"

#include <string>
#include <utility>
#include <variant>

#include "provider/turn/dispatch.h"
#include "system/fs/real_path.h"
#include "system/host/home.h"

namespace morvellan_server::orchestration::output::ingest::read {
namespace {

using types::AgentKind;

// The real path the text names, or none when it cannot be said where it ends up.
std::optional<std::string> resolve(const std::string& text, const std::string& project,
                                   const std::optional<std::filesystem::path>& home) {
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    std::string path;
    if (text.starts_with("~/")) {
        if (!home) return std::nullopt;
        path = home->string() + text.substr(1);
    } else if (text.starts_with("/")) {
        path = text;
    } else {
        path = project + "/" + text;
    }
    return system::fs::resolve_real_path(path);
}

bool within(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

bool inside(const provider::parsed::ApprovalRequest& request, const ParseContext& context) {
    const auto& items = request.target->items;
    return paths_inside(items, context.project_folder, items.empty() ? std::nullopt : system::host::home_folder());
}

ParsedEvent auto_resolved(provider::parsed::ApprovalRequest&& request) {
    return provider::parsed::AutoResolved{.title = std::move(request.title),
                                          .detail = std::move(request.detail),
                                          .target = std::move(request.target),
                                          .replyKey = std::move(request.replyKey)};
}

// The event the access mode's answer makes of an approval request; anything else as it was.
ParsedEvent answer(provider::turn::AutoAllow access, const ParseContext& context, ParsedEvent event) {
    auto* request = std::get_if<provider::parsed::ApprovalRequest>(&event);
    if (!request) return event;
    switch (access) {
        case provider::turn::AutoAllow::Ask: return event;
        case provider::turn::AutoAllow::Allow: return auto_resolved(std::move(*request));
        case provider::turn::AutoAllow::AllowInsideProject:
            if (request->target && inside(*request, context)) return auto_resolved(std::move(*request));
            return event;
    }
    return event;
}

}  // namespace

bool paths_inside(const std::vector<std::string>& paths, std::string_view project_folder,
                  const std::optional<std::filesystem::path>& home) {
    if (paths.empty()) return true;
    const auto root = system::fs::existing_real_path(std::string(project_folder));
    if (project_folder.empty() || !root) return false;
    for (const auto& path : paths) {
        const auto real = resolve(path, *root, home);
        if (!real || !within(*real, *root)) return false;
    }
    return true;
}

std::vector<ParsedEvent> parse_agent_line(AgentKind kind, const json::Value& line, const ParseContext& context,
                                          std::string_view reply_id) {
    auto answered = provider::turn::parse_answered_line(kind, line, context, reply_id);
    std::vector<ParsedEvent> events;
    events.reserve(answered.size());
    for (auto& [event, access] : answered) events.push_back(answer(access, context, std::move(event)));
    return events;
}

}  // namespace morvellan_server::orchestration::output::ingest::read
