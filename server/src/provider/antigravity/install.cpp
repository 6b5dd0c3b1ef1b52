#include "provider/antigravity/install.h"

#include <string>

namespace morvellan_server::provider::antigravity {

Status install_cli(types::AgentKind kind) {
    return fail(std::string(kind == types::AgentKind::Antigravity ? kInstallNotHere : kInstallOtherKind));
}

}  // namespace morvellan_server::provider::antigravity
