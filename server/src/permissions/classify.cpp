#include "permissions/classify.h"

#include <string>

#include "json/lenient.h"
#include "json/value.h"
#include "permissions/names.h"

namespace morvellan_server::permissions {
namespace {

const std::string* first_text(const json::Value& input, const char* a, const char* b) {
    const std::string* found = json::lenient::text(input, a);
    return found ? found : json::lenient::text(input, b);
}

}  // namespace

std::optional<PermissionCall> classify_claude_tool(std::string_view tool_name, const json::Value& input,
                                                   std::string_view fallback_folder) {
    using settings::PermissionKind;
    auto call = [](PermissionKind kind, const std::string* resource) {
        PermissionCall c{.resources = {}, .kind = kind};
        if (resource) c.resources.push_back(*resource);
        return c;
    };
    // Monitor runs its command in a shell, as Bash does.
    if (tool_name == "Bash" || tool_name == "Monitor")
        return call(PermissionKind::Command, json::lenient::text(input, "command"));
    if (tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" || tool_name == "NotebookEdit") {
        return call(PermissionKind::Edit, first_text(input, "file_path", "notebook_path"));
    }
    if (tool_name == "Read") {
        const std::string* path = first_text(input, "file_path", "notebook_path");
        if (!path) return std::nullopt;
        const std::size_t slash = path->rfind('/');
        // "/a" lies in "/"; a bare name has no folder part and stands for itself.
        std::string folder = slash == std::string::npos ? *path : slash == 0 ? "/" : path->substr(0, slash);
        return PermissionCall{.resources = {std::move(folder)}, .kind = PermissionKind::Folder};
    }
    if (tool_name == "LS" || tool_name == "Glob" || tool_name == "Grep") {
        const std::string* path = json::lenient::text(input, "path");
        return PermissionCall{.resources = {path ? *path : std::string(fallback_folder)},
                              .kind = PermissionKind::Folder};
    }
    if (tool_name == "WebFetch") return call(PermissionKind::Web, json::lenient::text(input, "url"));
    constexpr std::string_view kMcp = "mcp__";
    if (tool_name.starts_with(kMcp)) {
        const std::string_view rest = tool_name.substr(kMcp.size());
        const std::size_t split = rest.find("__");
        if (split == std::string_view::npos) return std::nullopt;
        std::string name(rest.substr(0, split));
        name += '/';
        name += rest.substr(split + 2);
        return PermissionCall{.resources = {std::move(name)}, .kind = PermissionKind::Mcp};
    }
    return std::nullopt;
}

std::optional<PermissionCall> classify_claude_tool(std::string_view tool_name, const json::Value& input,
                                                   std::string_view fallback_folder, const json::Value& carrier) {
    const json::Value* server = json::lenient::member(carrier, "mcp_server");
    const std::string* name = server ? json::lenient::text(*server, "name") : nullptr;
    if (name && !name->empty()) {
        const std::string prefix = "mcp__" + sanitize_name(*name) + "__";
        if (tool_name.starts_with(prefix) && tool_name.size() > prefix.size())
            return PermissionCall{.resources = {*name + "/" + std::string(tool_name.substr(prefix.size()))},
                                  .kind = settings::PermissionKind::Mcp};
    }
    return classify_claude_tool(tool_name, input, fallback_folder);
}

}  // namespace morvellan_server::permissions
