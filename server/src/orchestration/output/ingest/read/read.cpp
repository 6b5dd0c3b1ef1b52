#include "orchestration/output/ingest/read/read.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "provider/turn/dispatch.h"
#include "settings/permissions.h"
#include "system/host/home.h"
#include "types/access_mode.h"

namespace morvellan_server::orchestration::output::ingest::read {
namespace {

using settings::PermissionKind;
using types::AgentKind;

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool entry_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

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
    if (auto real = real_path(path)) return real;
    // Not there (yet): the longest existing ancestor, then the rest as written.
    std::vector<std::string> rest;
    std::string prefix = path;
    while (true) {
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        const auto cut = prefix.rfind('/');
        if (cut == std::string::npos) return std::nullopt;
        std::string name = prefix.substr(cut + 1);
        prefix.resize(cut == 0 ? 1 : cut);
        if (!name.empty() && name != ".") rest.push_back(std::move(name));
        if (auto real = real_path(prefix)) {
            std::string out = *real;
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                if (*it == "..") return std::nullopt;
                // The first missing name that is an entry after all is a dangling link.
                if (it == rest.rbegin() && entry_exists(out + (out == "/" ? "" : "/") + *it)) return std::nullopt;
                if (out != "/") out += '/';
                out += *it;
            }
            return out;
        }
        if (prefix == "/") return std::nullopt;
    }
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

}  // namespace

bool paths_inside(const std::vector<std::string>& paths, std::string_view project_folder,
                  const std::optional<std::filesystem::path>& home) {
    if (paths.empty()) return true;
    const auto root = real_path(std::string(project_folder));
    if (project_folder.empty() || !root) return false;
    for (const auto& path : paths) {
        const auto real = resolve(path, *root, home);
        if (!real || !within(*real, *root)) return false;
    }
    return true;
}

ParsedEvent apply_access_mode(AgentKind kind, const ParseContext& context, ParsedEvent event) {
    auto* request = std::get_if<provider::parsed::ApprovalRequest>(&event);
    if (!request || !request->questions.empty()) return event;
    std::optional<PermissionKind> what;
    if (request->target) what = request->target->kind;
    switch (provider::turn::auto_allow(kind, context.access_mode, what)) {
        case provider::turn::AutoAllow::Ask: return event;
        case provider::turn::AutoAllow::Allow: return auto_resolved(std::move(*request));
        case provider::turn::AutoAllow::AllowInsideProject:
            if (request->target && inside(*request, context)) return auto_resolved(std::move(*request));
            return event;
    }
    return event;
}

std::vector<ParsedEvent> parse_agent_line(AgentKind kind, const json::Value& line, const ParseContext& context,
                                          std::string_view reply_id) {
    auto events = provider::turn::parse_line(kind, line, context, reply_id);
    for (auto& event : events) event = apply_access_mode(kind, context, std::move(event));
    return events;
}

}  // namespace morvellan_server::orchestration::output::ingest::read
