// A tool call as the permission rules see it: what it touches and of which kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/permissions.h"

namespace morvellan_server::permissions {

struct PermissionCall {
    // File paths (edit), folder paths (folder), command lines, URLs, MCP tool names.
    std::vector<std::string> resources;
    settings::PermissionKind kind = settings::PermissionKind::Command;
    bool operator==(const PermissionCall&) const = default;

    // Whether an earlier call covers a new one: the same kind, and either the new call has no
    // resources or both give equal targets against the root.
    static bool same_call(const PermissionCall& stored, const PermissionCall& fresh, std::string_view root);
};

}  // namespace morvellan_server::permissions
