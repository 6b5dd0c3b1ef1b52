// A chat's closing session (see wait_for_closing) waited for in two steps: it leaves the map at
// once, so nothing else stops it, and is waited for by wait(), or by the destructor when no one did.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "orchestration/turn/runner/registry.h"
#include "system/process/child.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::turn::runner {

class ClosingWait {
public:
    ClosingWait(TurnRegistry& registry, std::string_view chat_id);
    ClosingWait(const ClosingWait&) = delete;
    ClosingWait& operator=(const ClosingWait&) = delete;
    ~ClosingWait();
    // The closing session's kind; none when the chat had none.
    std::optional<types::AgentKind> kind() const;
    void wait();

private:
    TurnRegistry& registry_;
    std::shared_ptr<AgentSession> closing_;
    system::process::TreeHandle tree_;
};

}  // namespace morvellan_server::orchestration::turn::runner
