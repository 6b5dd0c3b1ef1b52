// The user's request for a reply's checks, answered at once while the run goes on alone.
#include <string>
#include <utility>

#include "checks/after_turn/after_turn.h"
#include "logging/thread.h"
#include "server.h"

namespace morvellan_server {

Status Server::run_checks(std::string_view chat_id, std::string_view message_id) {
    auto guard = checks::after_turn::claim_running(message_id);
    if (!guard) return fail(std::string(checks::after_turn::kStillRunning));
    checks::after_turn::CheckThread request{shared_from_this(),      *store, events, std::string(chat_id),
                                            std::string(message_id), true};
    checks::after_turn::start_project_checks(std::move(request), std::move(*guard), [](std::function<void()> body) {
        auto thread = logging::start_thread("run-checks", checks::after_turn::kLogTarget, std::move(body));
        if (!thread) return Status(fail(thread.error()));
        thread->detach();
        return Status();
    });
    return {};
}

}  // namespace morvellan_server
