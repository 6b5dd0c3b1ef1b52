// Whether a tool call needs the user's permission, and with which words and for which resources.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "types/access_mode.h"
#include "types/permission_ref.h"

namespace morvellan_server::harness::tools::describe {

struct ToolPermission {
    std::string title;                   // what the call does ("Run a command")
    std::string detail;                  // the command, URL or path; may be empty
    std::vector<std::string> resources;  // what rules of the kind match; none or one, never blank
    types::PermissionKind kind = types::PermissionKind::Edit;
    bool ask = true;  // the access mode wants the user asked unless a rule decides
    bool operator==(const ToolPermission&) const = default;
};

// None when the call needs no permission. A `path` decides on where it really lands: the root and
// the path with links followed (the deepest existing ancestor, the rest appended; through a
// dangling link, the file a write would create). A path outside the root, or one whose landing
// cannot be told (a loop of links), is asked as outside the project unless the mode is full
// access, and named by its real path (by its lexical one when there is none). `real_root`, when not
// empty, is the root's canonical path already taken (once per turn), so a call looks only at the
// names below the root.
std::optional<ToolPermission> permission_request(std::string_view name, const json::Value& arguments,
                                                 types::AccessMode mode, const std::filesystem::path& root,
                                                 const std::string& real_root = {});

}  // namespace morvellan_server::harness::tools::describe
