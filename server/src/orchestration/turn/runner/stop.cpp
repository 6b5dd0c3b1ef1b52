#include "orchestration/turn/runner/stop.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/timings.h"
#include "orchestration/turn/runner/session.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

using Clock = std::chrono::steady_clock;

// What every stopper thread owns: copies, and the shared flags by reference count.
struct Stopper {
    system::process::TreeHandle tree;
    SharedFlag exited;
    std::optional<std::string> scope;
    system::scope::Scopes* scopes;

    void end() { process::end_agent_process(tree, exited, scope, *scopes); }
};

Stopper stopper_for(const AgentSession& agent) {
    return {agent.tree, agent.exited, agent.scope, &agent.registry().scopes()};
}

void start_delayed_stopper(Stopper stopper, std::chrono::milliseconds delay) {
    process::spawn_detached("agent-stop", [stopper = std::move(stopper), delay]() mutable {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        stopper.end();
    });
}

void start_interrupt_watcher(Stopper stopper, std::chrono::milliseconds wait, std::shared_ptr<Interrupts> interrupts,
                             std::uint64_t target) {
    process::spawn_detached("agent-interrupt",
                            [stopper = std::move(stopper), wait, interrupts = std::move(interrupts), target]() mutable {
                                const auto deadline = Clock::now() + wait;
                                const auto step = process::timings().poll_step;
                                for (;;) {
                                    if (stopper.exited->load() || interrupts->answered.load() >= target) return;
                                    if (Clock::now() >= deadline) break;
                                    std::this_thread::sleep_for(step);
                                }
                                stopper.end();
                            });
}

}  // namespace

void request_stop_while_starting(TurnRegistry& registry, std::string_view chat_id) {
    if (!registry.is_starting(chat_id)) return;
    registry.add_stop_request(chat_id);
}

void AgentSession::stop(const MapLock&, std::optional<std::string> line) {
    cancelled.store(true);
    std::chrono::milliseconds delay{0};
    if (line && send_line(*line)) delay = process::timings().last_line_delay;
    start_delayed_stopper(stopper_for(*this), delay);
}

bool AgentSession::interrupt(const MapLock&, std::optional<std::string> session_id, std::optional<std::string>& line) {
    AgentSession& agent = *this;
    std::optional<std::string> agent_turn_id = agent_turn();
    std::optional<std::string> request;
    const bool kind_interrupts =
        !provider::turn::traits(agent.kind)->interrupt_needs_ids || (session_id && agent_turn_id);
    if (!agent.turn_finished.load() && kind_interrupts) {
        request = provider::turn::interrupt_line(agent.kind, {std::move(session_id), std::move(agent_turn_id)});
    }
    if (!request) return false;
    agent.cancelled.store(true);
    if (line) send_line(*line);
    const std::uint64_t target = agent.interrupts->requested.fetch_add(1) + 1;
    const auto wait = send_line(*request) ? process::timings().interrupt_wait : std::chrono::milliseconds(0);
    start_interrupt_watcher(stopper_for(agent), wait, agent.interrupts, target);
    return true;
}

void stop_turn(TurnRegistry& registry, std::string_view chat_id, std::optional<std::string> line) {
    const MapLock map = registry.lock_map();
    AgentSession* agent = registry.find(map, chat_id);
    if (agent == nullptr) {
        request_stop_while_starting(registry, chat_id);
        return;
    }
    agent->stop(map, std::move(line));
}

void interrupt_turn(TurnRegistry& registry, std::string_view chat_id, std::optional<std::string> session_id,
                    std::optional<std::string> line) {
    MapLock map = registry.lock_map();
    AgentSession* agent = registry.find(map, chat_id);
    if (agent == nullptr) {
        request_stop_while_starting(registry, chat_id);
        return;
    }
    if (agent->interrupt(map, std::move(session_id), line)) return;
    map.unlock();
    stop_turn(registry, chat_id, std::move(line));
}

void stop_all_turns(TurnRegistry& registry) {
    std::vector<std::pair<system::process::TreeHandle, SharedFlag>> agents;
    {
        const MapLock map = registry.lock_map();
        for (const auto& agent : registry.all(map)) {
            agent->cancelled.store(true);
            agents.emplace_back(agent->tree, agent->exited);
        }
    }
    if (agents.empty()) return;
    for (auto& [tree, exited] : agents) tree.signal_tree(SIGTERM);
    const auto timings = process::timings();
    const auto deadline = Clock::now() + timings.shutdown_wait;
    for (;;) {
        bool all_exited = true;
        for (auto& [tree, exited] : agents) all_exited = all_exited && exited->load();
        if (all_exited || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(timings.poll_step);
    }
    for (auto& [tree, exited] : agents) {
        if (!exited->load()) tree.signal_tree(SIGKILL);
    }
}

bool turn_holds_message(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id) {
    const MapLock map = registry.lock_map();
    AgentSession* agent = registry.find(map, chat_id);
    return agent != nullptr && agent->holds_message(map, message_id);
}

}  // namespace morvellan_server::orchestration::turn::runner
