#include "orchestration/turn/runner/registry.h"

#include "orchestration/turn/process/threads.h"
#include "system/time.h"
#include "system/uuid.h"

namespace morvellan_server::orchestration::turn::runner {

void StartClaim::release() {
    if (!registry_) return;
    TurnRegistry& registry = *std::exchange(registry_, nullptr);
    {
        std::lock_guard lock(registry.starting.lock);
        if (auto it = registry.starting.value.find(chat_id_); it != registry.starting.value.end()) {
            registry.starting.value.erase(it);
        }
    }
    std::lock_guard lock(registry.stop_requests.lock);
    if (auto it = registry.stop_requests.value.find(chat_id_); it != registry.stop_requests.value.end()) {
        registry.stop_requests.value.erase(it);
    }
}

Result<StartClaim> claim_start(TurnRegistry& registry, std::string_view chat_id) {
    std::lock_guard lock(registry.starting.lock);
    if (!registry.starting.value.emplace(chat_id).second) return fail(std::string(kStillStarting));
    return StartClaim(registry, std::string(chat_id));
}

bool is_starting(TurnRegistry& registry, std::string_view chat_id) {
    std::lock_guard lock(registry.starting.lock);
    return registry.starting.value.contains(chat_id);
}

bool is_turn_running(TurnRegistry& registry, std::string_view chat_id) {
    std::lock_guard lock(registry.running.lock);
    auto it = registry.running.value.find(chat_id);
    return it != registry.running.value.end() && !it->second->turn_finished->load();
}

void register_agent(TurnRegistry& registry, std::string chat_id, std::unique_ptr<RunningAgent> agent) {
    std::unique_ptr<RunningAgent> replaced;  // let go after the lock
    std::lock_guard lock(registry.running.lock);
    auto& slot = registry.running.value[std::move(chat_id)];
    replaced = std::exchange(slot, std::move(agent));
}

bool take_stop_request(TurnRegistry& registry, std::string_view chat_id) {
    std::lock_guard lock(registry.stop_requests.lock);
    auto it = registry.stop_requests.value.find(chat_id);
    if (it == registry.stop_requests.value.end()) return false;
    registry.stop_requests.value.erase(it);
    return true;
}

void refresh_change_baseline(TurnRegistry& registry, std::string_view chat_id, const ProjectChanges& read_changes) {
    std::filesystem::path cwd;
    SharedFlag turn_finished;
    std::shared_ptr<changes::SharedTracker> tracker;
    {
        std::lock_guard lock(registry.running.lock);
        auto it = registry.running.value.find(chat_id);
        if (it == registry.running.value.end() || !it->second->turn_finished->load()) return;
        cwd = it->second->cwd;
        turn_finished = it->second->turn_finished;
        tracker = it->second->changes;
    }
    auto current = read_changes(cwd);
    const std::vector<changes::FileChange> baseline =
        current ? std::move(current).value() : std::vector<changes::FileChange>();
    std::lock_guard lock(tracker->lock);
    if (!turn_finished->load()) return;
    tracker->tracker = std::make_unique<changes::ChangeTracker>();
    tracker->tracker->turn_changes(baseline);
}

void retire_agent(TurnRegistry& registry, std::string_view chat_id) {
    std::unique_ptr<RunningAgent> retired;
    {
        std::lock_guard lock(registry.running.lock);
        auto it = registry.running.value.find(chat_id);
        if (it == registry.running.value.end()) return;
        if (!it->second->turn_finished->load()) {
            it->second->retire_after_turn.store(true);
            return;
        }
        retired = std::move(it->second);
        registry.running.value.erase(it);
        retired->cancelled->store(true);
        process::spawn_detached("agent-retire", [tree = retired->tree, exited = retired->exited, scope = retired->scope,
                                                 scopes = &registry.scopes()]() mutable {
            process::end_agent_process(tree, std::move(exited), scope, *scopes);
        });
    }
    // The record's own references go here, with no lock held.
}

std::vector<std::pair<std::string, std::shared_ptr<changes::SharedTracker>>> collect_running(
    const std::map<std::string, std::unique_ptr<RunningAgent>, std::less<>>& running) {
    std::vector<std::pair<std::string, std::shared_ptr<changes::SharedTracker>>> out;
    for (const auto& [chat_id, agent] : running) {
        if (!agent->turn_finished->load()) out.emplace_back(chat_id, agent->changes);
    }
    return out;
}

types::Message new_reply() {
    types::Message reply;
    reply.id = system::new_uuid();
    reply.role = types::Role::Assistant;
    reply.createdAt = system::time::now_ms();
    reply.status = types::MessageStatus::Streaming;
    return reply;
}

}  // namespace morvellan_server::orchestration::turn::runner
