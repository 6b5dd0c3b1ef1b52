// One live agent process of a chat, as the turn code sees it: what its start fixed, the state
// its turn steps share, what it was built with, and the operations that decide about it. Each
// locked part locks itself; the operations that span two take them in the order the registry's
// header states. Held by reference count by the
// registry's map, by the process's output reader and by its watchdog; the stopper threads copy
// the tree, `exited` and the scope instead and take no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/registry.h"
#include "events/event_sink.h"
#include "orchestration/changes/change_tracker.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/process/kill.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/control_requests.h"
#include "orchestration/turn/runner/launch.h"
#include "orchestration/turn/runner/pending_approvals.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/upward.h"
#include "persistence/store/store.h"
#include "provider/parsed/parsed_event.h"
#include "result.h"
#include "system/channel/one_answer.h"
#include "system/process/child.h"
#include "system/ranked_mutex.h"
#include "types/agent_kind.h"
#include "usage/cache.h"

namespace morvellan_server::orchestration::turn::runner {

using process::InputMessage;
using process::MessageQueue;
using process::SharedFlag;

inline constexpr std::string_view kOneQueued =
    "Only one message can be queued at a time. Edit or remove the queued message first.";

enum class DeliveryOutcome : std::uint8_t { Steered, Queued, SentToIdleAgent, NoLiveAgent };

// The interrupt handshake with the output reader.
struct Interrupts {
    std::atomic<std::uint64_t> requested{};
    std::atomic<std::uint64_t> answered{};
};

// Starts the chat's next turn: the rerun in a new session, or the follow-up of a turn's end.
using TurnStarter = std::function<Status(TurnRequest request, bool rerun)>;

// What the start of the process fixed.
struct SessionStart {
    std::string chat_id;
    std::filesystem::path cwd;
    types::AgentKind kind{};
    // The process scope the agent runs in; none without one.
    std::optional<std::string> scope;
    std::uint32_t pid = 0;
    // Keeps the process unreaped until its tree was ended: no stop meets a reused pid.
    system::process::TreeHandle tree;
    // What the turn was started with and what the process was launched with.
    TurnRequest request;
    LaunchInput launch;
    // This turn reruns one whose agent session was lost: losing it again ends the turn.
    bool rerun = false;
    // Set once the output has ended and the tree was ended; shared with the stoppers.
    SharedFlag exited = std::make_shared<std::atomic<bool>>(false);
};

// What a session works with besides itself.
struct SessionServices {
    persistence::store::Store& store;
    events::EventSink events;
    TurnRegistry& registry;
    Locked<usage::cache::UsageCache>& usage;
    TurnStarter start_turn;
    std::shared_ptr<Upward> upward = std::make_shared<NoUpward>();
};

// The server's parts that starting a turn works with, by reference; the server hands them out.
struct TurnServices {
    persistence::store::Store& store;
    events::EventSink events;
    TurnRegistry& turns;
    Locked<usage::cache::UsageCache>& usage;
    // Where a chat outside any project keeps its own folder.
    std::filesystem::path chats_dir;
    // The custom agents the role step and the launch list.
    const agents::AgentRegistry& custom_agents;
    std::shared_ptr<Upward> upward = std::make_shared<NoUpward>();
};

// What a turn's end takes from its session's lists.
struct Released {
    std::deque<InputMessage> steering;  // written into the agent and neither taken nor refused
    std::deque<InputMessage> held;      // the queued list
};

class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    AgentSession(SessionStart start, SessionServices services);
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    const std::string chat_id;
    const std::filesystem::path cwd;
    const types::AgentKind kind;
    const std::optional<std::string> scope;
    const std::uint32_t pid;
    // Copied by the stoppers under the map lock; let go by `release`, so the ended child is reaped
    // while the watchdog may still hold the session.
    system::process::TreeHandle tree;
    const TurnRequest request;
    const LaunchInput launch;
    const bool rerun;

    // Set by stop, interrupt and shutdown, and when the agent is retired.
    std::atomic<bool> cancelled{};
    const std::shared_ptr<Interrupts> interrupts = std::make_shared<Interrupts>();
    // Set by the reader once the output has ended and the tree was ended; the stoppers read it.
    const SharedFlag exited;
    // True while the agent sits idle between turns.
    std::atomic<bool> turn_finished{};
    // The process takes no further message once its current turn has ended.
    std::atomic<bool> retire_after_turn{};
    // The turn ended at the agent's report and the process is closing on its own; `gone` gets an
    // answer (or is closed) once the reader let go of the process and it was reaped.
    std::atomic<bool> closing{};
    const system::channel::OneAnswerPtr<bool> gone = std::make_shared<system::channel::OneAnswer<bool>>();

    persistence::store::Store& store() const { return services_.store; }
    const events::EventSink& events() const { return services_.events; }
    TurnRegistry& registry() const { return services_.registry; }
    Locked<usage::cache::UsageCache>& usage() const { return services_.usage; }
    // Held by reference count: the threads that call up keep it.
    const std::shared_ptr<Upward>& upward() const { return services_.upward; }
    // Shares the session's ownership: the tracker lives as long as the session.
    std::shared_ptr<changes::SharedTracker> shared_changes() { return {shared_from_this(), &changes_}; }
    // Starts the chat's next turn; an error when the session was built without a starter.
    Status start_next(TurnRequest next, bool next_rerun) const;

    // Handing a user message over: steered into the running reply, held in `queued` (when the
    // agent takes no steering line or is being stopped), written into the idle agent, or
    // NoLiveAgent with nothing kept.
    DeliveryOutcome deliver(const MapLock&, const InputMessage& message, const std::optional<std::string>& session_id);
    // True when held behind the running reply; false when the agent is idle. kOneQueued when the
    // turn already holds a message.
    Result<bool> enqueue(const MapLock&, const InputMessage& message);
    // True when the message was in `queued` and was taken out (and back from `handed_over`).
    bool take_queued(const MapLock&, std::string_view message_id);
    // True when `queued` held the message and it has the new contents.
    bool update_queued(const MapLock&, std::string_view message_id, const std::string& text,
                       const std::vector<types::Attachment>& attachments,
                       const std::vector<provider::api::ImageIn>& images);
    // True when the queued message went into the running reply as steering; otherwise it stays in
    // its place.
    bool steer_queued(const MapLock&, std::string_view message_id, const std::optional<std::string>& session_id);
    // Idle: the session leaves the map (its reference is returned, to be let go after the lock)
    // and its tree is ended on a thread of its own; a closing one stays in the map until its reader
    // lets go. Running: only marked to retire after the turn.
    std::shared_ptr<AgentSession> retire(const MapLock&);
    // Marks the turn cancelled, writes the last line when given, and ends the tree 300 ms later
    // (at once when no line was taken).
    void stop(const MapLock&, std::optional<std::string> line);
    // Asks the agent to interrupt on its own protocol and ends the process unless it confirms in
    // time. False when the agent cannot be interrupted so: nothing was done and `line` is kept.
    bool interrupt(const MapLock&, std::optional<std::string> session_id, std::optional<std::string>& line);
    // Whether `queued` holds the message.
    bool holds_message(const MapLock&, std::string_view message_id);
    // For an idle agent: the working-tree changes become the baseline of its next turn.
    void refresh_change_baseline(const ProjectChanges& read_changes);

    // The agent's input. Opened once, before the session is shared.
    void open_input(process::StdinWriter writer);
    // False when the input is closed or its writer thread has ended.
    bool send_line(std::string_view line);
    // The writer thread finishes the lines it has, then closes the pipe.
    void close_input();
    bool input_closed();
    // Unless a steering message waits for its answer.
    void close_input_if_idle(const std::function<void()>& before = {});

    // The agent's own current turn id (Codex).
    std::optional<std::string> agent_turn();
    void set_agent_turn(std::optional<std::string> turn_id);

    // The agent answered the oldest steering message.
    void steering_answered();
    // The oldest steering message, taken out: the agent refused it.
    std::optional<InputMessage> take_oldest_steering();
    // Every steering message, taken out.
    std::deque<InputMessage> take_steering();
    // True when a steering message was dropped.
    bool drop_steering();
    // Held behind the running reply, with no limit (a steering message the agent refused).
    void hold(InputMessage message);

    // Approvals of this process waiting for the user, by approval id; an id already there is
    // replaced.
    void add_pending_approval(std::string approval_id, PendingApproval pending);
    std::optional<PendingApproval> take_pending_approval(std::string_view approval_id);
    ApprovalMap take_pending_approvals();
    ApprovalMap pending_approvals();

    void note_task(std::string task_id, std::string tool_id);
    // The agent's own task id for the subagent the tool call started; none when it never said.
    std::optional<std::string> task_of_tool(std::string_view tool_id);
    // A slot for the answer to a control request, registered under its id (replacing one there).
    std::future<void> await_control_request(std::string request_id);
    // The slot leaves unanswered: its request was never written.
    void drop_control_request(std::string_view request_id);
    // Wakes the control request's waiter, if one waits under the id.
    void answer_control_request(std::string_view request_id);

    void set_tracker(std::unique_ptr<changes::ChangeTracker> tracker);
    // The files the turn changed, against the working tree's changes now.
    std::vector<std::string> turn_files(const std::vector<changes::FileChange>& current);

    // The end of an idle finish, under the map lock: the held messages leave `queued` and
    // `handed_over`, the chat's hook-allowed calls go, `cancelled` is cleared when interrupted
    // and the agent is marked idle. Returns the held messages.
    std::deque<InputMessage> settle_idle(bool interrupted);
    // The first step of a turn's end, under the map lock: the session leaves the map when it is
    // still the chat's (with the chat's hook-allowed calls), and `steering` and `queued` are taken
    // out, the held ones also out of `handed_over`. With `process_closing` the session stays in
    // the map, with its tree, until its reader has seen the process end (`leave`): it is marked
    // closing and idle and takes no further message, so the chat's next start finds it and waits.
    Released release(bool process_closing);
    // After the process of a closing session ended: it leaves the map if still there and lets go
    // of its tree.
    void leave();

    // The two message lists, each locking itself. The turn steps go through the operations above,
    // which keep the registry's hand-over list in step; tests set a state up through these.
    MessageQueue& steering() { return steering_; }
    MessageQueue& queued() { return queued_; }

private:
    // The line that carries the message into the agent, built with a copy of the agent's turn id.
    std::optional<std::string> steering_line(const InputMessage& message, const std::optional<std::string>& session_id);
    // Puts the message on `steering`, then writes its line: the agent may answer at once, and its
    // reader must find the message it answers. A refused write takes the entry back out. The
    // caller holds `stdin`.
    bool record_and_write(const InputMessage& message, const std::string& line);
    // Takes the messages out of `queued`, and their ids back from `handed_over`.
    std::deque<InputMessage> take_all_queued();

    SessionServices services_;
    process::StdinSlot stdin_;
    PendingApprovals pending_approvals_;
    Locked<std::optional<std::string>, system::LockRank::AgentTurnId> agent_turn_id_;
    MessageQueue steering_{system::LockRank::Steering};
    MessageQueue queued_{system::LockRank::Queued};
    Leaf<std::map<std::string, std::string, std::less<>>> task_info_;
    ControlRequests control_requests_;
    changes::SharedTracker changes_;
};

}  // namespace morvellan_server::orchestration::turn::runner
