#include "orchestration/turn/runner/registry.h"

#include <chrono>
#include <csignal>
#include <optional>

#include "orchestration/turn/process/timings.h"
#include "orchestration/turn/runner/closing.h"
#include "orchestration/turn/runner/session.h"
#include "system/time.h"
#include "system/uuid.h"

namespace morvellan_server::orchestration::turn::runner {

AgentSession* TurnRegistry::find(const MapLock&, std::string_view chat_id) const {
    auto it = sessions_.value.find(chat_id);
    return it == sessions_.value.end() ? nullptr : it->second.get();
}

std::shared_ptr<AgentSession> TurnRegistry::remove(const MapLock&, std::string_view chat_id) {
    auto it = sessions_.value.find(chat_id);
    if (it == sessions_.value.end()) return nullptr;
    std::shared_ptr<AgentSession> removed = std::move(it->second);
    sessions_.value.erase(it);
    return removed;
}

std::shared_ptr<AgentSession> TurnRegistry::session(std::string_view chat_id) {
    const MapLock map = lock_map();
    auto it = sessions_.value.find(chat_id);
    return it == sessions_.value.end() ? nullptr : it->second;
}

std::vector<std::string> TurnRegistry::live_chats() {
    const MapLock map = lock_map();
    std::vector<std::string> chats;
    for (const auto& [chat_id, session] : sessions_.value) chats.push_back(chat_id);
    return chats;
}

void TurnRegistry::add(std::shared_ptr<AgentSession> session) {
    std::shared_ptr<AgentSession> replaced;  // let go after the lock
    const MapLock map = lock_map();
    auto& slot = sessions_.value[session->chat_id];
    replaced = std::exchange(slot, std::move(session));
}

std::vector<std::pair<std::string, std::shared_ptr<changes::SharedTracker>>> TurnRegistry::collect_running(
    const MapLock&) const {
    std::vector<std::pair<std::string, std::shared_ptr<changes::SharedTracker>>> out;
    for (const auto& [chat_id, session] : sessions_.value) {
        if (!session->turn_finished.load()) out.emplace_back(chat_id, session->shared_changes());
    }
    return out;
}

std::vector<std::shared_ptr<AgentSession>> TurnRegistry::all(const MapLock&) const {
    std::vector<std::shared_ptr<AgentSession>> out;
    out.reserve(sessions_.value.size());
    for (const auto& [chat_id, session] : sessions_.value) out.push_back(session);
    return out;
}

bool TurnRegistry::insert_starting(std::string_view chat_id) {
    std::lock_guard lock(starting_.lock);
    return starting_.value.emplace(chat_id).second;
}

void TurnRegistry::erase_starting(std::string_view chat_id) {
    std::lock_guard lock(starting_.lock);
    if (auto it = starting_.value.find(chat_id); it != starting_.value.end()) starting_.value.erase(it);
}

bool TurnRegistry::is_starting(std::string_view chat_id) {
    std::lock_guard lock(starting_.lock);
    return starting_.value.contains(chat_id);
}

bool TurnRegistry::any_starting() {
    std::lock_guard lock(starting_.lock);
    return !starting_.value.empty();
}

void TurnRegistry::add_stop_request(std::string_view chat_id) {
    std::lock_guard lock(stop_requests_.lock);
    stop_requests_.value.emplace(chat_id);
}

bool TurnRegistry::take_stop_request(std::string_view chat_id) {
    std::lock_guard lock(stop_requests_.lock);
    auto it = stop_requests_.value.find(chat_id);
    if (it == stop_requests_.value.end()) return false;
    stop_requests_.value.erase(it);
    return true;
}

bool TurnRegistry::has_stop_request(std::string_view chat_id) {
    std::lock_guard lock(stop_requests_.lock);
    return stop_requests_.value.contains(chat_id);
}

void TurnRegistry::hand_over(std::string_view message_id) {
    std::lock_guard lock(handed_over_.lock);
    handed_over_.value.emplace(message_id);
}

void TurnRegistry::take_back(const std::vector<std::string>& message_ids) {
    if (message_ids.empty()) return;
    std::lock_guard lock(handed_over_.lock);
    for (const auto& id : message_ids)
        if (auto it = handed_over_.value.find(id); it != handed_over_.value.end()) handed_over_.value.erase(it);
}

bool TurnRegistry::handed_over(std::string_view message_id) {
    std::lock_guard lock(handed_over_.lock);
    return handed_over_.value.contains(message_id);
}

void TurnRegistry::add_hook_waiter(std::string approval_id, system::channel::OneAnswerPtr<bool> waiter) {
    std::lock_guard lock(hook_waiters_.lock);
    hook_waiters_.value.insert_or_assign(std::move(approval_id), std::move(waiter));
}

system::channel::OneAnswerPtr<bool> TurnRegistry::take_hook_waiter(std::string_view approval_id) {
    std::lock_guard lock(hook_waiters_.lock);
    auto it = hook_waiters_.value.find(approval_id);
    if (it == hook_waiters_.value.end()) return nullptr;
    auto waiter = std::move(it->second);
    hook_waiters_.value.erase(it);
    return waiter;
}

std::vector<system::channel::OneAnswerPtr<bool>> TurnRegistry::take_hook_waiters(
    const std::vector<std::string>& approval_ids) {
    std::vector<system::channel::OneAnswerPtr<bool>> waiters;
    std::lock_guard lock(hook_waiters_.lock);
    for (const auto& id : approval_ids) {
        auto it = hook_waiters_.value.find(id);
        if (it == hook_waiters_.value.end()) continue;
        waiters.push_back(std::move(it->second));
        hook_waiters_.value.erase(it);
    }
    return waiters;
}

void TurnRegistry::allow_hook_call(std::string_view chat_id, permissions::PermissionCall call) {
    std::lock_guard lock(hook_allowed_calls_.lock);
    auto it = hook_allowed_calls_.value.find(chat_id);
    if (it == hook_allowed_calls_.value.end())
        it = hook_allowed_calls_.value.emplace(std::string(chat_id), CallList{}).first;
    it->second.push_back(std::move(call));
}

bool TurnRegistry::take_hook_allowed(std::string_view chat_id, const permissions::PermissionCall& call,
                                     std::string_view root) {
    std::lock_guard lock(hook_allowed_calls_.lock);
    auto it = hook_allowed_calls_.value.find(chat_id);
    if (it == hook_allowed_calls_.value.end()) return false;
    auto& calls = it->second;
    for (auto stored = calls.begin(); stored != calls.end(); ++stored) {
        if (!permissions::PermissionCall::same_call(*stored, call, root)) continue;
        calls.erase(stored);
        return true;
    }
    return false;
}

std::vector<permissions::PermissionCall> TurnRegistry::hook_allowed(std::string_view chat_id) {
    std::lock_guard lock(hook_allowed_calls_.lock);
    auto it = hook_allowed_calls_.value.find(chat_id);
    return it == hook_allowed_calls_.value.end() ? CallList{} : it->second;
}

void TurnRegistry::forget_hook_allowed(std::string_view chat_id) {
    std::lock_guard lock(hook_allowed_calls_.lock);
    if (auto it = hook_allowed_calls_.value.find(chat_id); it != hook_allowed_calls_.value.end())
        hook_allowed_calls_.value.erase(it);
}

void TurnRegistry::add_job(std::string job_id, std::shared_ptr<BackgroundJob> job) {
    std::lock_guard lock(jobs_.lock);
    jobs_.value.insert_or_assign(std::move(job_id), std::move(job));
}

std::shared_ptr<BackgroundJob> TurnRegistry::find_job(std::string_view job_id) {
    std::lock_guard lock(jobs_.lock);
    auto it = jobs_.value.find(job_id);
    return it == jobs_.value.end() ? nullptr : it->second;
}

void TurnRegistry::remove_job(std::string_view job_id) {
    std::shared_ptr<BackgroundJob> removed;  // let go after the lock
    std::lock_guard lock(jobs_.lock);
    if (auto it = jobs_.value.find(job_id); it != jobs_.value.end()) {
        removed = std::move(it->second);
        jobs_.value.erase(it);
    }
}

std::vector<std::shared_ptr<BackgroundJob>> TurnRegistry::jobs() {
    std::lock_guard lock(jobs_.lock);
    std::vector<std::shared_ptr<BackgroundJob>> all;
    all.reserve(jobs_.value.size());
    for (const auto& [id, job] : jobs_.value) all.push_back(job);
    return all;
}

std::vector<std::shared_ptr<BackgroundJob>> TurnRegistry::take_jobs() {
    std::lock_guard lock(jobs_.lock);
    std::vector<std::shared_ptr<BackgroundJob>> all;
    all.reserve(jobs_.value.size());
    for (auto& [id, job] : jobs_.value) all.push_back(std::move(job));
    jobs_.value.clear();
    return all;
}

void StartClaim::release() {
    if (!registry_) return;
    TurnRegistry& registry = *std::exchange(registry_, nullptr);
    registry.erase_starting(chat_id_);
    (void)registry.take_stop_request(chat_id_);
}

Result<StartClaim> claim_start(TurnRegistry& registry, std::string_view chat_id) {
    if (!registry.insert_starting(chat_id)) return fail(std::string(kStillStarting));
    return StartClaim(registry, std::string(chat_id));
}

bool is_starting(TurnRegistry& registry, std::string_view chat_id) { return registry.is_starting(chat_id); }

bool is_turn_running(TurnRegistry& registry, std::string_view chat_id) {
    const MapLock map = registry.lock_map();
    const AgentSession* session = registry.find(map, chat_id);
    return session != nullptr && !session->turn_finished.load();
}

bool take_stop_request(TurnRegistry& registry, std::string_view chat_id) { return registry.take_stop_request(chat_id); }

void refresh_change_baseline(TurnRegistry& registry, std::string_view chat_id, const ProjectChanges& read_changes) {
    std::shared_ptr<AgentSession> session;
    {
        const MapLock map = registry.lock_map();
        AgentSession* found = registry.find(map, chat_id);
        if (found == nullptr || !found->turn_finished.load()) return;
        session = found->shared_from_this();
    }
    session->refresh_change_baseline(read_changes);
}

void retire_agent(TurnRegistry& registry, std::string_view chat_id) {
    std::shared_ptr<AgentSession> retired;
    {
        const MapLock map = registry.lock_map();
        if (AgentSession* session = registry.find(map, chat_id)) retired = session->retire(map);
    }
    // The map's reference goes here, with no lock held.
}

void wait_for_closing(TurnRegistry& registry, std::string_view chat_id) { ClosingWait(registry, chat_id).wait(); }

types::Message new_reply() {
    types::Message reply;
    reply.id = system::new_uuid();
    reply.role = types::Role::Assistant;
    reply.createdAt = system::time::now_ms();
    reply.status = types::MessageStatus::Streaming;
    return reply;
}

}  // namespace morvellan_server::orchestration::turn::runner
