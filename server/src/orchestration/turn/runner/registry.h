// The turns of the backend: per chat, its one live agent process, the starts under way and the
// stops that arrived during a start, with the collections other parts fill. Each collection has
// its own lock; `running` is the outer lock of the turn code, and no lock here is held while a
// process is waited for or ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/changes/change_tracker.h"
#include "orchestration/turn/process/end.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "provider/parsed/parsed_event.h"
#include "result.h"
#include "system/channel/channel.h"
#include "system/process/child.h"
#include "system/scope/scope.h"
#include "types/agent_kind.h"
#include "types/message.h"

namespace morvellan_server::orchestration::turn::runner {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::turn::runner";
inline constexpr std::string_view kStillStarting = "This chat is still starting its turn; send again in a moment";

using process::InputMessage;
using process::MessageQueue;
using process::SharedFlag;

template <class T>
struct Locked {
    std::mutex lock;
    T value{};
};

// The interrupt handshake with the output reader.
struct Interrupts {
    std::atomic<std::uint64_t> requested{0};
    std::atomic<std::uint64_t> answered{0};
};

// The chat's one live agent process; the shared members are also held by its reader, watchdog
// and stoppers.
struct RunningAgent {
    std::filesystem::path cwd;
    std::optional<std::string> scope;
    SharedFlag cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Interrupts> interrupts = std::make_shared<Interrupts>();
    SharedFlag exited = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<process::StdinSlot> stdin = std::make_shared<process::StdinSlot>();
    // Approvals of this turn waiting for the user, by approval id.
    std::shared_ptr<Locked<std::map<std::string, provider::parsed::ApprovalRequest, std::less<>>>> approvals =
        std::make_shared<Locked<std::map<std::string, provider::parsed::ApprovalRequest, std::less<>>>>();
    std::shared_ptr<Locked<std::optional<std::string>>> agent_turn_id =
        std::make_shared<Locked<std::optional<std::string>>>();
    std::shared_ptr<MessageQueue> steering = std::make_shared<MessageQueue>();
    std::shared_ptr<MessageQueue> queued = std::make_shared<MessageQueue>();
    std::shared_ptr<Locked<std::map<std::string, std::string, std::less<>>>> task_info =
        std::make_shared<Locked<std::map<std::string, std::string, std::less<>>>>();
    // Control requests sent to the agent that wait for its response, by request id.
    std::shared_ptr<Locked<std::map<std::string, std::promise<void>, std::less<>>>> control_requests =
        std::make_shared<Locked<std::map<std::string, std::promise<void>, std::less<>>>>();
    SharedFlag turn_finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<changes::SharedTracker> changes = std::make_shared<changes::SharedTracker>();
    // Keeps the process unreaped until its tree was ended: no stop meets a reused pid.
    system::process::TreeHandle tree;
    std::uint32_t pid = 0;
    types::AgentKind kind{};
    std::atomic<bool> retire_after_turn{false};
};

// A background job of the built-in agent; its owner defines the rest.
struct BackgroundJob;

class TurnRegistry {
public:
    // Stoppers stop scopes through `scopes`.
    explicit TurnRegistry(system::scope::Scopes& scopes = system::scope::process_scopes()) : scopes_(&scopes) {}
    TurnRegistry(const TurnRegistry&) = delete;
    TurnRegistry& operator=(const TurnRegistry&) = delete;

    system::scope::Scopes& scopes() const { return *scopes_; }

    Locked<std::map<std::string, std::shared_ptr<BackgroundJob>, std::less<>>> jobs;
    Locked<std::map<std::string, std::unique_ptr<RunningAgent>, std::less<>>> running;
    Locked<std::set<std::string, std::less<>>> starting;
    Locked<std::set<std::string, std::less<>>> handed_over;
    Locked<std::set<std::string, std::less<>>> stop_requests;
    Locked<std::map<std::string, std::shared_ptr<system::channel::Channel<bool>>, std::less<>>> hook_answers;
    Locked<std::map<std::string, std::vector<std::string>, std::less<>>> hook_allowed;

private:
    system::scope::Scopes* scopes_;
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

// Records the chat's new process, replacing any entry it had.
void register_agent(TurnRegistry& registry, std::string chat_id, std::unique_ptr<RunningAgent> agent);
// For the starter, right after registering: whether a stop arrived during the start (taken out).
bool take_stop_request(TurnRegistry& registry, std::string_view chat_id);

// The working-tree changes of the idle agent's folder become the baseline of its next turn.
using ProjectChanges = std::function<Result<std::vector<changes::FileChange>>(const std::filesystem::path&)>;
void refresh_change_baseline(TurnRegistry& registry, std::string_view chat_id,
                             const ProjectChanges& read_changes = changes::project_changes);

// An idle agent leaves the registry and its tree is ended on a thread of its own; a running turn
// is only marked to be retired once it has ended.
void retire_agent(TurnRegistry& registry, std::string_view chat_id);

// Chats with a running turn and their trackers; the caller holds `running.lock`.
std::vector<std::pair<std::string, std::shared_ptr<changes::SharedTracker>>> collect_running(
    const std::map<std::string, std::unique_ptr<RunningAgent>, std::less<>>& running);

// A fresh, streaming assistant message with a new id.
types::Message new_reply();

}  // namespace morvellan_server::orchestration::turn::runner
