// A tool call as the permission rules see it: what it touches and of which kind.
#pragma once

#include <string>
#include <vector>

#include "settings/permissions.h"

namespace morvellan_server::permissions {

struct PermissionCall {
    // File paths (edit), folder paths (folder), command lines, URLs, MCP tool names.
    std::vector<std::string> resources;
    settings::PermissionKind kind = settings::PermissionKind::Command;
    bool operator==(const PermissionCall&) const = default;
};

}  // namespace morvellan_server::permissions
