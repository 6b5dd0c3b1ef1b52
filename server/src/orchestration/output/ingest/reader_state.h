// What one agent process's output reader works with: the context its start hands it (the chat,
// the launch values and the parts it shares with the chat's running agent) and the state it keeps
// across every line and turn of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orchestration/output/ingest/repeat_guard.h"
#include "orchestration/output/ingest/tasks.h"
#include "orchestration/output/ingest/usage.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/launch.h"
#include "orchestration/turn/runner/registry.h"
#include "result.h"
#include "system/process/child.h"
#include "types/agent_kind.h"
#include "types/goal.h"

namespace morvellan_server {
class Server;
}

namespace morvellan_server::orchestration::output::ingest {

using turn::runner::TurnRequest;

// The shared parts of a running agent, the same objects its registry entry holds.
struct SharedParts {
    turn::process::SharedFlag cancelled;
    std::shared_ptr<turn::runner::Interrupts> interrupts;
    turn::process::SharedFlag exited;
    std::shared_ptr<turn::process::StdinSlot> stdin;
    decltype(turn::runner::RunningAgent::approvals) approvals;
    decltype(turn::runner::RunningAgent::agent_turn_id) agent_turn_id;
    std::shared_ptr<turn::process::MessageQueue> steering;
    std::shared_ptr<turn::process::MessageQueue> queued;
    decltype(turn::runner::RunningAgent::task_info) task_info;
    decltype(turn::runner::RunningAgent::control_requests) control_requests;
    turn::process::SharedFlag turn_finished;
    std::shared_ptr<changes::SharedTracker> changes;
};

struct ReaderContext {
    std::string chat_id;
    std::string reply_id;  // the reply events go to now
    std::filesystem::path cwd;
    // What the turn was started with and what the process was launched with.
    TurnRequest request;
    turn::runner::LaunchInput launch;
    std::optional<std::string> scope;
    std::optional<std::string> session_id;
    types::AgentKind kind{};
    Server* server = nullptr;
    SharedParts shared;
    system::process::TreeHandle tree;
    std::uint32_t pid = 0;
    // This turn reruns one whose agent session was lost: losing it again ends the turn.
    bool rerun = false;
    // Starts the chat's next turn (the rerun and the follow-up of the turn's end).
    std::function<Status(TurnRequest request, bool rerun)> start_turn;
};

struct ChildEntry {
    std::string chat_id;
    std::string reply_id;
    bool text_seen = false;
};

struct ReaderState {
    std::vector<std::string> replies;
    std::size_t completed_upto = 0;
    bool between_turns = false;
    bool last_was_text = false;
    bool text_seen = false;
    bool fresh_steer_reply = false;
    std::optional<std::string> first_error;
    bool session_lost = false;
    std::set<std::string, std::less<>> logged_keys;
    std::map<std::string, ChildEntry, std::less<>> subagents;
    std::map<std::string, std::string, std::less<>> tools;  // tool id -> the reply it started in
    RepeatGuard repeat_guard;
    TaskMap tasks;
    std::map<std::string, std::string, std::less<>> task_tools;  // the agent's task id -> tool id
    std::uint64_t task_sequence = 1;
    UsageEntries usage_entries;
    std::optional<types::Goal> goal;
    bool hold_input = false;
    bool goal_checking_sent = false;
    std::shared_ptr<std::atomic<std::uint64_t>> agent_turns = std::make_shared<std::atomic<std::uint64_t>>(0);
    stream::ReplyBuffers buffers;
    // Where the reader's events go, and the turn steps' view of the current reply; set by the
    // reader before its first line.
    std::unique_ptr<stream::EventTargets> targets;
    std::unique_ptr<stream::TurnContext> turn;
};

}  // namespace morvellan_server::orchestration::output::ingest
