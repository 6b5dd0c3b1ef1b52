#include "orchestration/turn/runner/closing.h"

#include <chrono>
#include <csignal>
#include <utility>

#include "orchestration/turn/process/timings.h"
#include "orchestration/turn/runner/session.h"

namespace morvellan_server::orchestration::turn::runner {

ClosingWait::ClosingWait(TurnRegistry& registry, std::string_view chat_id) : registry_(registry) {
    const MapLock map = registry.lock_map();
    AgentSession* session = registry.find(map, chat_id);
    if (session == nullptr || !session->closing.load()) return;
    tree_ = session->tree;  // copied under the map lock, as the stoppers do
    closing_ = registry.remove(map, chat_id);
}

ClosingWait::~ClosingWait() { wait(); }

std::optional<types::AgentKind> ClosingWait::kind() const {
    if (!closing_) return std::nullopt;
    return closing_->kind;
}

void ClosingWait::wait() {
    if (!closing_) return;
    const std::shared_ptr<AgentSession> closing = std::move(closing_);
    std::optional<bool> answer;
    auto gone_within = [&](std::chrono::milliseconds wait) {
        return closing->gone->wait_until(std::chrono::steady_clock::now() + wait, answer) !=
               system::channel::OneAnswer<bool>::Wait::TimedOut;
    };
    const auto grace = process::timings().kill_grace;
    if (!gone_within(grace)) {
        // Stopped here rather than by a stopper thread, whose copy of the tree would keep the
        // child unreaped for the whole grace.
        tree_.signal_tree(SIGTERM);
        if (closing->scope) registry_.scopes().systemctl_user({"stop", "--no-block", *closing->scope});
        if (!gone_within(grace)) tree_.signal_tree(SIGKILL);
        while (!gone_within(std::chrono::hours(1))) {}
    }
    // The reader has let go: with this last copy the child is let go to be reaped.
    tree_ = {};
}

}  // namespace morvellan_server::orchestration::turn::runner
