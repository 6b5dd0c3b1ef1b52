// The user's request for a reply's checks, answered at once while the run goes on alone.
#include <string>
#include <utility>

#include "checks/after_turn/after_turn.h"
#include "logging/thread.h"

namespace morvellan_server::checks::after_turn {

Status run_checks(CheckThread request) {
    auto guard = claim_running(request.message_id);
    if (!guard) return fail(std::string(kStillRunning));
    start_project_checks(std::move(request), std::move(*guard), [](std::function<void()> body) {
        auto thread = logging::start_thread("run-checks", kLogTarget, std::move(body));
        if (!thread) return Status(fail(thread.error()));
        thread->detach();
        return Status();
    });
    return {};
}

}  // namespace morvellan_server::checks::after_turn
