// The MCP tool calls of the built-in agent in API chats, each run on a worker of its own: a pool
// server's tool, the program's own server, or one of the background-jobs tools; the answer goes
// back to the agent as one reply line on its standard input.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "provider/parsed/parsed_event.h"

namespace morvellan_server::orchestration::turn::runner {
class AgentSession;
}

namespace morvellan_server::orchestration::tasks::jobs {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::tasks::jobs";
inline constexpr std::string_view kJobsNotYet = "Background jobs are not available yet";

using CancelCheck = std::function<bool()>;
// The error mark and the text for the agent.
using ToolOutput = std::pair<bool, std::string>;

// What the background-jobs tools of one chat work in.
struct JobsContext {
    std::string chat_id;
};

// Runs one of the background-jobs tools.
ToolOutput call_jobs_tool(const JobsContext& context, std::string_view tool, const json::Value& arguments,
                          const CancelCheck& cancelled);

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
// get a jobs context in API chats.
void spawn_tool_call(std::shared_ptr<turn::runner::AgentSession> session, const provider::parsed::JobRequest& request);

}  // namespace morvellan_server::orchestration::tasks::jobs
