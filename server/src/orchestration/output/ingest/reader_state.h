// What one agent process's output reader keeps across every line and turn of the process, besides
// the session it shares with the registry: the current reply, the agent's session id as reported,
// and the state of its turns.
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
#include "orchestration/turn/runner/session.h"
#include "result.h"
#include "system/process/child.h"
#include "types/agent_kind.h"
#include "types/goal.h"

namespace morvellan_server::orchestration::output::ingest {

using turn::runner::TurnRequest;

using turn::runner::AgentSession;

struct ChildEntry {
    std::string chat_id;
    std::string reply_id;
    bool text_seen = false;
};

struct ReaderState {
    std::string reply_id;  // the reply events go to now
    // The agent's own session as it last reported it.
    std::optional<std::string> session_id;
    std::vector<std::string> replies;
    std::size_t completed_upto = 0;
    bool between_turns = false;
    bool last_was_text = false;
    bool text_seen = false;
    bool fresh_steer_reply = false;
    std::optional<std::string> first_error;
    bool session_lost = false;
    // The turn ended at the agent's report: what the closing process writes is dropped.
    bool turn_ended = false;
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
