// The turns of the backend: per chat, its one live agent session, the starts under way and the
// stops that arrived during a start, with the collections the turn steps share across sessions.
// The registry owns every one of them; no lock here is held while a process is waited for or
// ended.
//
// The lock order of the turn code, outermost first (each lock carries its rank, and debug builds
// abort on a lock taken out of order):
//   the approval answers' lock → the store's lock → the registry's map lock → a session's `queued` → `agent_turn_id` →
//   `stdin` → `steering`.
// `handed_over`, `hook_waiters`, `hook_allowed_calls`, `jobs` and a session's `pending_approvals`,
// `task_info`, `control_requests` and `changes` are leaves: each is taken last and alone. The
// approvals code takes `hook_waiters` and then, released, a session's `pending_approvals` inside
// the map lock, never the two together.
// `starting` and then `stop_requests` are taken one at a time, inside the map lock only for a
// stop. Every operation that decides about a chat's live agent (deliver, enqueue, taking back,
// updating or steering a queued message, retire, stop, interrupt, the release at a turn's end and
// the settling of an idle finish) holds the map lock from its lookup to its last change, so they
// see each other's effects in one order.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/changes/change_tracker.h"
#include "permissions/call.h"
#include "result.h"
#include "system/channel/one_answer.h"
#include "system/ranked_mutex.h"
#include "system/scope/scope.h"
#include "types/message.h"

namespace morvellan_server::orchestration::turn::runner {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::runner";
inline constexpr std::string_view kStillStarting = "This chat is still starting its turn; send again in a moment";

template <class T, system::LockRank Rank = system::LockRank::Unranked>
struct Locked {
    system::RankedMutex lock{Rank};
    T value{};
};

template <class T>
using Leaf = Locked<T, system::LockRank::Leaf>;

class AgentSession;
// A background job of the built-in agent; its owner defines the rest.
struct BackgroundJob;

class TurnRegistry;

// Proof that its holder holds the registry's map lock; the operations that decide about a chat's
// live agent take one.
class MapLock {
public:
    // Lets go before the end of the scope; the proof is spent then.
    void unlock() { lock_.unlock(); }

private:
    friend class TurnRegistry;
    explicit MapLock(system::RankedMutex& mutex) : lock_(mutex) {}
    std::unique_lock<system::RankedMutex> lock_;
};

class TurnRegistry {
public:
    // Stoppers stop scopes through `scopes`.
    explicit TurnRegistry(system::scope::Scopes& scopes = system::scope::process_scopes()) : scopes_(&scopes) {}
    TurnRegistry(const TurnRegistry&) = delete;
    TurnRegistry& operator=(const TurnRegistry&) = delete;

    system::scope::Scopes& scopes() const { return *scopes_; }

    // The map of live sessions, by chat id.
    MapLock lock_map() { return MapLock(sessions_.lock); }
    AgentSession* find(const MapLock&, std::string_view chat_id) const;
    // The session's own reference, taken out of the map; none when the chat has none.
    std::shared_ptr<AgentSession> remove(const MapLock&, std::string_view chat_id);
    // Runs `decide` with the proof and the chat's session (null when it has none), the map lock
    // held from the lookup to the decision's last change.
    template <class Decide>
    decltype(auto) with_session(std::string_view chat_id, Decide&& decide) {
        const MapLock map = lock_map();
        return std::forward<Decide>(decide)(map, find(map, chat_id));
    }
    // The chat's session, with the map lock held only for the lookup.
    std::shared_ptr<AgentSession> session(std::string_view chat_id);
    // The chats that have a live session, idle ones included.
    std::vector<std::string> live_chats();
    // Records the chat's new session, replacing any it had (the replaced one is let go after
    // the lock).
    void add(std::shared_ptr<AgentSession> session);
    // Chats with a running turn and their trackers; for the project watcher's attribution.
    std::vector<std::pair<std::string, std::shared_ptr<changes::SharedTracker>>> collect_running(const MapLock&) const;
    // Every session, idle ones included.
    std::vector<std::shared_ptr<AgentSession>> all(const MapLock&) const;

    // The start claim's sets.
    bool insert_starting(std::string_view chat_id);
    void erase_starting(std::string_view chat_id);
    bool is_starting(std::string_view chat_id);
    bool any_starting();
    void add_stop_request(std::string_view chat_id);
    // Whether a stop was parked for the chat; it is taken out.
    bool take_stop_request(std::string_view chat_id);
    bool has_stop_request(std::string_view chat_id);

    // The ids of user messages handed to a live agent; they outlive the session that took them.
    void hand_over(std::string_view message_id);
    void take_back(const std::vector<std::string>& message_ids);
    bool handed_over(std::string_view message_id);

    // Permission-hook requests waiting for the user, by approval id: the one answer they wait on
    // (true allows). An id already there is replaced.
    void add_hook_waiter(std::string approval_id, system::channel::OneAnswerPtr<bool> waiter);
    // Taken out; none when no request waits under the id.
    system::channel::OneAnswerPtr<bool> take_hook_waiter(std::string_view approval_id);
    // The listed approvals' waiters, taken out; an id without one is passed over.
    std::vector<system::channel::OneAnswerPtr<bool>> take_hook_waiters(const std::vector<std::string>& approval_ids);

    // Held by each approval answer from its lookup until the answer is stored, so two answers to
    // one approval never both find it waiting.
    std::unique_lock<system::RankedMutex> lock_answers() { return std::unique_lock(answers_.lock); }

    // The calls the user allowed through the permission hook in the chat's turn, in order.
    void allow_hook_call(std::string_view chat_id, permissions::PermissionCall call);
    // True, and the first covering call is used up, when one covers `call` against the root.
    bool take_hook_allowed(std::string_view chat_id, const permissions::PermissionCall& call, std::string_view root);
    std::vector<permissions::PermissionCall> hook_allowed(std::string_view chat_id);
    // At the chat's turn end.
    void forget_hook_allowed(std::string_view chat_id);

    // The built-in agent's background jobs, by job id (its number in decimal). Numbers count from
    // 1 for the server's life.
    std::uint64_t next_job_number() { return ++job_counter_; }
    void add_job(std::string job_id, std::shared_ptr<BackgroundJob> job);
    // None when no job has the id.
    std::shared_ptr<BackgroundJob> find_job(std::string_view job_id);
    void remove_job(std::string_view job_id);
    // Every job, still registered; each is read under its own lock after this one is released.
    std::vector<std::shared_ptr<BackgroundJob>> jobs();
    // Every job, taken out (shutdown).
    std::vector<std::shared_ptr<BackgroundJob>> take_jobs();

private:
    system::scope::Scopes* scopes_;
    Leaf<std::map<std::string, std::shared_ptr<BackgroundJob>, std::less<>>> jobs_;
    std::atomic<std::uint64_t> job_counter_{0};
    Locked<std::map<std::string, std::shared_ptr<AgentSession>, std::less<>>, system::LockRank::TurnMap> sessions_;
    Locked<std::set<std::string, std::less<>>, system::LockRank::StartSets> starting_;
    Leaf<std::set<std::string, std::less<>>> handed_over_;
    Locked<std::set<std::string, std::less<>>, system::LockRank::StartSets> stop_requests_;
    using CallList = std::vector<permissions::PermissionCall>;
    // Unranked: taken before the store's lock and everything after it.
    Locked<bool> answers_;
    Leaf<std::map<std::string, system::channel::OneAnswerPtr<bool>, std::less<>>> hook_waiters_;
    Leaf<std::map<std::string, CallList, std::less<>>> hook_allowed_calls_;
};

// A chat's turn being started; releasing it (on every way out of the start) takes the chat out of
// `starting` and drops a stop parked for it.
class StartClaim {
public:
    StartClaim(TurnRegistry& registry, std::string chat_id) : registry_(&registry), chat_id_(std::move(chat_id)) {}
    StartClaim(StartClaim&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), chat_id_(std::move(other.chat_id_)) {}
    StartClaim& operator=(StartClaim&&) = delete;
    StartClaim(const StartClaim&) = delete;
    ~StartClaim() { release(); }

    const std::string& chat_id() const { return chat_id_; }
    void release();

private:
    TurnRegistry* registry_;
    std::string chat_id_;
};

// kStillStarting when the chat is starting already (nothing changes then).
Result<StartClaim> claim_start(TurnRegistry& registry, std::string_view chat_id);
bool is_starting(TurnRegistry& registry, std::string_view chat_id);
// An idle live process is no running turn.
bool is_turn_running(TurnRegistry& registry, std::string_view chat_id);

// For the starter, right after registering: whether a stop arrived during the start (taken out).
bool take_stop_request(TurnRegistry& registry, std::string_view chat_id);

// The working-tree changes of the idle agent's folder become the baseline of its next turn.
using ProjectChanges = std::function<Result<std::vector<changes::FileChange>>(const std::filesystem::path&)>;
void refresh_change_baseline(TurnRegistry& registry, std::string_view chat_id,
                             const ProjectChanges& read_changes = changes::project_changes);

// An idle agent leaves the registry and its tree is ended on a thread of its own; a running turn
// is only marked to be retired once it has ended.
void retire_agent(TurnRegistry& registry, std::string_view chat_id);

// A chat whose last turn ended while its process closes on its own: the session leaves the map and
// this returns once the process has ended and every handle to it is gone, so it is being reaped
// (a supervised command by its supervisor); its tree is ended first when it has not closed within
// the kill grace. Returns at once for any other chat. Holds no lock while it waits.
void wait_for_closing(TurnRegistry& registry, std::string_view chat_id);

// A fresh, streaming assistant message with a new id.
types::Message new_reply();

}  // namespace morvellan_server::orchestration::turn::runner
