// The kinds of call alone: the helper executable names them without the rules' scopes.
#include "json/record.h"
#include "types/permission_ref.h"

namespace morvellan_server::types {

MV_JSON_ENUM(PermissionKind) {
    static const auto d = json::enumeration<PermissionKind>({
        {"edit", PermissionKind::Edit},
        {"command", PermissionKind::Command},
        {"folder", PermissionKind::Folder},
        {"web", PermissionKind::Web},
        {"mcp", PermissionKind::Mcp},
        {"screen", PermissionKind::Screen},
    });
    return d;
}

std::string_view text(PermissionKind kind) { return json::text_of(kind); }

}  // namespace morvellan_server::types
