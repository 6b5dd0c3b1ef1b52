// The MCP tool calls of the built-in agent in API chats, each run on a worker of its own: a pool
// server's tool, the program's own server, or one of the background-jobs tools; the answer goes
// back to the agent as one reply line on its standard input.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "events/event_sink.h"
#include "json/value.h"
#include "orchestration/tasks/jobs/job.h"
#include "provider/parsed/parsed_event.h"

namespace morvellan_server::orchestration::turn::runner {
class AgentSession;
}

namespace morvellan_server::orchestration::tasks::jobs {

inline constexpr std::string_view kStoppedWithTurn = "The turn was stopped, and the command with it";
inline constexpr std::string_view kFailedToRun = "Failed to run the command: ";

using CancelCheck = std::function<bool()>;
// The error mark and the text for the agent.
using ToolOutput = std::pair<bool, std::string>;

// What the background-jobs tools of one chat work in: the server's job registry, where the
// background-task events go, and the call that asks.
struct JobsContext {
    std::string chat_id;
    turn::runner::TurnRegistry* registry = nullptr;
    persistence::store::Store* store = nullptr;
    events::EventSink sink;
    // The reply being written, and the MCP request id as text (empty when the id is no text).
    std::string message_id;
    std::string tool_id;
    std::filesystem::path cwd;
    ThreadStarter start_thread = logging_thread_starter();
};

// Runs one of the background-jobs tools; any other name fails with "Unknown tool <name>".
ToolOutput call_jobs_tool(const JobsContext& context, std::string_view tool, const json::Value& arguments,
                          const CancelCheck& cancelled);

// Stops the chat's job that the tool call started: 1 when it was running and was told to stop, 0
// when it had already ended, 2 when there is no such job.
int kill_job_for_tool(turn::runner::TurnRegistry& registry, std::string_view chat_id, std::string_view tool_id);

// At shutdown: every job leaves the registry and is ended, with what it left behind; returns once
// none runs (3.2 s at most), each background end reported once.
void stop_all_jobs(turn::runner::TurnRegistry& registry);

// One call and where its answer goes: the session holds the turn's two stop flags (stopped,
// exited) and the agent's input.
struct ToolCallRecord {
    std::string tool;
    std::string server;
    std::string chat_id;
    std::optional<JobsContext> jobs;
    json::Value arguments;
    json::Value id;
    std::shared_ptr<turn::runner::AgentSession> session;
};

// The worker's body: runs the call (stopping once either flag is set) and writes the reply line;
// a line that meets a closed input is dropped.
void tool_call_worker(ToolCallRecord record);

// Starts the worker for the call and returns at once; the jobs tools of the server "morvellan"
// get a jobs context in API chats, whose jobs show on `reply_id`.
void spawn_tool_call(std::shared_ptr<turn::runner::AgentSession> session, const provider::parsed::JobRequest& request,
                     std::string reply_id);

}  // namespace morvellan_server::orchestration::tasks::jobs
