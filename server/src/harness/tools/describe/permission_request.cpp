#include "harness/tools/describe/permission_request.h"

#include <utility>

#include "harness/tools/describe/display_path.h"
#include "json/value.h"
#include "system/fs/expand_home.h"
#include "system/fs/real_path.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::describe {
namespace {

using json::Value;
using types::AccessMode;
using types::PermissionKind;

std::optional<std::string> string_member(const Value& arguments, const char* name) {
    if (!arguments.is_object()) return std::nullopt;
    const auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

ToolPermission make(std::string title, std::string detail, std::optional<std::string> resource, PermissionKind kind,
                    bool ask) {
    ToolPermission permission{std::move(title), std::move(detail), {}, kind, ask};
    if (resource && !utf8::trim_space(*resource).empty()) permission.resources.push_back(std::move(*resource));
    return permission;
}

// Where a path argument lands, lexically and on disk.
struct Landing {
    std::filesystem::path lexical;
    std::optional<std::string> real;  // none when it cannot be told
    bool inside = false;
};

Landing land(const std::string& text, const std::filesystem::path& root, const std::string& known_real_root) {
    Landing landing;
    landing.lexical = system::fs::expand_home(root, text);
    std::optional<std::string> real_root;
    if (!known_real_root.empty())
        real_root = known_real_root;
    else
        real_root = system::fs::existing_real_path(root.native());
    landing.real = real_root ? system::fs::resolve_real_path_below(root.native(), *real_root, landing.lexical.native())
                             : system::fs::resolve_real_path(landing.lexical.native());
    // A dangling link: judged and named by the file a write through it would create.
    if (!landing.real) landing.real = system::fs::real_target(landing.lexical.native());
    landing.inside = landing.real && lies_under(*landing.real, real_root.value_or(root.native()));
    return landing;
}

ToolPermission outside(std::string_view name, const Landing& landing, AccessMode mode) {
    const std::filesystem::path named = landing.real ? std::filesystem::path(*landing.real) : landing.lexical;
    const std::string shown = utf8::lossy(named.native());
    const bool ask = mode != AccessMode::FullAccess;
    if (name == "edit_file" || name == "write_file") {
        return make("Change a file outside the project", shown, shown, PermissionKind::Edit, ask);
    }
    if (name == "read_file") {
        const bool has_parent = named.has_relative_path();
        const std::string folder = has_parent ? utf8::lossy(named.parent_path().native()) : shown;
        return make("Read outside the project", shown, folder, PermissionKind::Folder, ask);
    }
    return make("Read outside the project", shown, shown, PermissionKind::Folder, ask);
}

}  // namespace

std::optional<ToolPermission> permission_request(std::string_view name, const Value& arguments, AccessMode mode,
                                                 const std::filesystem::path& root, const std::string& real_root) {
    std::optional<Landing> landing;
    if (const auto path = string_member(arguments, "path")) {
        landing = land(*path, root, real_root);
        if (!landing->inside) return outside(name, *landing, mode);
    }
    const bool supervised = mode == AccessMode::Supervised;
    const bool asks_commands = supervised || mode == AccessMode::AutoAcceptEdits;
    if (name == "bash") {
        const std::string command = string_member(arguments, "command").value_or("");
        return make("Run a command", command, command, PermissionKind::Command, asks_commands);
    }
    if (name == "fetch_url") {
        const std::string url = string_member(arguments, "url").value_or("");
        return make("Fetch a web page", url, url, PermissionKind::Web, supervised);
    }
    if (name == "edit_file" || name == "write_file") {
        std::string detail;
        std::optional<std::string> resource;
        if (landing) {
            detail = display_path(landing->lexical, root);
            resource = utf8::lossy(*landing->real);
        }
        return make(name == "edit_file" ? "Edit a file" : "Write a file", std::move(detail), std::move(resource),
                    PermissionKind::Edit, supervised);
    }
    if (name == "computer_screenshot") {
        return make("Look at the screen", "the whole screen", "screen", PermissionKind::Screen, asks_commands);
    }
    if (name == "computer_move" || name == "computer_click" || name == "computer_type" || name == "computer_key" ||
        name == "computer_scroll") {
        return make("Use the screen", "the whole screen", "screen", PermissionKind::Screen, asks_commands);
    }
    return std::nullopt;
}

}  // namespace morvellan_server::harness::tools::describe
