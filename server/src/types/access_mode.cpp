#include "types/access_mode.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(AccessMode) {
    static const auto d = json::enumeration<AccessMode>({
        {"supervised", AccessMode::Supervised},
        {"auto-accept-edits", AccessMode::AutoAcceptEdits},
        {"auto", AccessMode::Auto},
        {"full-access", AccessMode::FullAccess},
    });
    return d;
}

std::string_view text(AccessMode mode) { return json::text_of(mode); }

std::string_view debug_name(AccessMode mode) {
    switch (mode) {
        case AccessMode::Supervised: return "Supervised";
        case AccessMode::AutoAcceptEdits: return "AutoAcceptEdits";
        case AccessMode::Auto: return "Auto";
        case AccessMode::FullAccess: return "FullAccess";
    }
    return "Supervised";
}

}  // namespace morvellan_server::types
