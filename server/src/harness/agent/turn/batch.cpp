#include "harness/agent/turn/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "harness/agent/calls/run_tool_call.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/tools/dispatch.h"
#include "logging/thread.h"

namespace morvellan_server::harness::agent::turn {

std::vector<AheadCall> leading_run(const AgentTurn& turn, const std::vector<request::ReplyToolCall>& calls) {
    std::vector<AheadCall> run;
    for (const request::ReplyToolCall& call : calls) {
        auto parsed = json::parse(call.arguments);
        if (!parsed || !calls::can_run_ahead(turn, call.name, *parsed)) break;
        run.push_back({.call = &call, .arguments = std::move(parsed).value()});
    }
    return run;
}

std::vector<std::optional<calls::ToolResult>> run_ahead(const std::vector<AheadCall>& calls,
                                                        const std::filesystem::path& folder, std::size_t workers) {
    std::vector<std::optional<calls::ToolResult>> results(calls.size());
    std::atomic<std::size_t> next{0};
    // Each slot is written by the one worker that took its call, and read only after the joins.
    const auto work = [&] {
        for (std::size_t at; (at = next.fetch_add(1, std::memory_order_relaxed)) < calls.size();) {
            try {
                auto outcome = tools::dispatch::run_tool(calls[at].call->name, calls[at].arguments, folder);
                if (outcome)
                    results[at] = calls::ToolResult{.error = false, .text = std::move(outcome).value()};
                else
                    results[at] = calls::ToolResult{.error = true, .text = std::move(outcome).take_error().message};
            } catch (const std::exception&) {
                // The call runs again in order, where its failure becomes its result.
            }
        }
    };
    std::vector<std::thread> started;
    started.reserve(std::min(workers, calls.size()));
    for (std::size_t i = 0; i < workers && i < calls.size(); ++i) {
        auto thread = logging::start_thread("agent-batch", kLogTarget, work);
        if (!thread) break;  // the workers already running take the rest
        started.push_back(std::move(thread).value());
    }
    for (std::thread& thread : started) thread.join();
    return results;
}

void run_batch(AgentTurn& turn, const std::vector<request::ReplyToolCall>& calls) {
    const std::vector<AheadCall> run = leading_run(turn, calls);
    if (run.size() < 2) return;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    auto results = run_ahead(run, turn.working_folder, cores);
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (results[i]) turn.results_ahead.insert_or_assign(run[i].call->id, std::move(*results[i]));
    }
}

}  // namespace morvellan_server::harness::agent::turn
