#include "orchestration/tasks/jobs/jobs.h"

#include <array>
#include <thread>

#include "logging/log.h"
#include "logging/thread.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/session.h"
#include "provider/api/turn/turn.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/relay/handlers.h"
#include "provider/mcp/relay/own_server.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::tasks::jobs {
namespace {

constexpr std::array<std::string_view, 4> kJobsTools = {"bash", "job_output", "job_kill", "job_list"};

bool is_jobs_tool(std::string_view tool) {
    for (std::string_view name : kJobsTools) {
        if (tool == name) return true;
    }
    return false;
}

}  // namespace

ToolOutput call_jobs_tool(const JobsContext&, std::string_view, const json::Value&, const CancelCheck&) {
    return {true, std::string(kJobsNotYet)};
}

void tool_call_worker(ToolCallRecord record) {
    turn::runner::AgentSession& session = *record.session;
    const CancelCheck cancelled = [&session] { return session.cancelled.load() || session.exited->load(); };
    ToolOutput output;
    if (record.jobs) {
        output = call_jobs_tool(*record.jobs, record.tool, record.arguments, cancelled);
    } else if (record.server == provider::mcp::relay::kOwnServerName) {
        const auto handler = provider::mcp::relay::secret_request_handler();
        output = handler ? (*handler)(record.chat_id, record.tool, record.arguments, cancelled)
                         : ToolOutput{true, std::string(provider::mcp::relay::kStillStarting)};
    } else {
        output = provider::mcp::pool::call_tool(record.server, record.tool, record.arguments, cancelled);
    }
    session.send_line(provider::api::turn::reply_tool_output(record.id, output.first, output.second));
}

void spawn_tool_call(std::shared_ptr<turn::runner::AgentSession> session, const provider::parsed::JobRequest& request) {
    ToolCallRecord record;
    record.tool = request.tool;
    record.server = request.server;
    record.chat_id = session->chat_id;
    if (provider::turn::traits(session->kind)->built_in && request.server == provider::mcp::relay::kOwnServerName &&
        is_jobs_tool(request.tool))
        record.jobs = JobsContext{session->chat_id};
    record.arguments = request.arguments;
    record.id = request.id;
    record.session = std::move(session);
    const std::string name = record.server + "/" + record.tool;
    Result<std::thread> started = logging::start_thread(
        "mcp-tool-call", kLogTarget, [record = std::move(record)]() mutable { tool_call_worker(std::move(record)); });
    if (started) {
        started->detach();
    } else {
        MV_LOG_WARN(kLogTarget, "Could not run the tool call " + name + ": " + started.error());
    }
}

}  // namespace morvellan_server::orchestration::tasks::jobs
