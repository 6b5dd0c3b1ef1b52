#include "orchestration/tasks/subagents.h"

#include <utility>

#include "events/event_lines.h"
#include "events/server_event.h"
#include "logging/log.h"
#include "orchestration/tasks/jobs/jobs.h"
#include "orchestration/turn/runner/session.h"
#include "provider/turn/dispatch.h"
#include "system/time.h"
#include "system/uuid.h"

namespace morvellan_server::orchestration::tasks::subagents {
namespace {

using Clock = std::chrono::steady_clock;

std::string title_of(const types::SubAgent& subagent) {
    if (!subagent.description.empty()) return subagent.description;
    if (!subagent.kind.empty()) return subagent.kind;
    return "Subagent";
}

}  // namespace

std::optional<ChildChat> open_subagent_chat(const output::stream::EventTargets& targets, std::string_view chat_id,
                                            const types::ToolCall& tool) {
    if (!tool.subagent) return std::nullopt;
    const auto parent = targets.store.find_thread(chat_id);
    if (!parent) return std::nullopt;
    const types::SubAgent& subagent = *tool.subagent;
    const std::uint64_t now = system::time::now_ms();

    types::Message prompt;
    prompt.id = system::new_uuid();
    prompt.role = types::Role::User;
    prompt.text = subagent.prompt.value_or(subagent.description);
    prompt.createdAt = now;
    prompt.finishedAt = now;
    prompt.status = types::MessageStatus::Complete;
    types::Message reply = turn::runner::new_reply();

    types::Thread child;
    child.id = system::new_uuid();
    child.projectId = parent->projectId;
    child.title = title_of(subagent);
    child.agent = parent->agent;
    child.model = subagent.model ? subagent.model : parent->model;
    child.accessMode = parent->accessMode;
    child.background = parent->background;
    child.createdAt = now;
    child.position = -static_cast<std::int64_t>(now);
    child.messages = {std::move(prompt), reply};
    child.parent = types::ThreadParent{std::string(chat_id), tool.id};

    if (Status saved = targets.store.insert_threads({child}); !saved) {
        logging::warn(kLogTarget, "failed to save a subagent's thread: " + saved.error());
        return std::nullopt;
    }
    ChildChat opened{child.id, reply.id};
    events::AgentEventPayload payload{child.id, events::ThreadCreated{std::move(child)}};
    events::log_event(targets.chat_log, payload.threadId, payload.event);
    if (targets.sink) targets.sink(std::move(payload));
    return opened;
}

Status stop_background_task(turn::runner::TurnRegistry& registry, std::string_view chat_id, std::string_view tool_id) {
    switch (jobs::kill_job_for_tool(registry, chat_id, tool_id)) {
        case 1: return {};
        case 0: return fail(std::string(kCommandFinished));
        default: break;
    }
    return registry.with_session(chat_id,
                                 [&](const turn::runner::MapLock&, turn::runner::AgentSession* session) -> Status {
                                     if (session == nullptr) return fail(std::string(kTurnNotRunning));
                                     const auto& line_of = provider::turn::traits(session->kind)->stop_subagent_line;
                                     const auto task_id = session->task_of_tool(tool_id);
                                     if (!task_id || !line_of) return fail(std::string(kCannotStop));
                                     const std::string line = line_of(*task_id);
                                     if (line.empty()) return fail(std::string(kCannotStop));
                                     if (!session->send_line(line)) return fail(std::string(kNoInput));
                                     return {};
                                 });
}

WaitClock steady_wait_clock() {
    return {[] { return Clock::now(); },
            [](std::future<void>& answer, Clock::duration left) { answer.wait_for(left); }};
}

void wait_for_subagents(turn::runner::TurnRegistry& registry, std::string_view chat_id,
                        const std::vector<std::string>& tool_ids, const WaitClock& clock) {
    if (tool_ids.empty()) return;
    std::shared_ptr<turn::runner::AgentSession> agent;
    std::function<std::string(std::string_view, std::string_view)> line_of;
    registry.with_session(chat_id, [&](const turn::runner::MapLock&, turn::runner::AgentSession* session) {
        if (session == nullptr || session->cancelled.load()) return;
        line_of = provider::turn::traits(session->kind)->background_subagent_line;
        if (line_of) agent = session->shared_from_this();
    });
    if (!agent) return;
    std::vector<std::future<void>> answers;
    for (const std::string& tool_id : tool_ids) {
        std::string request_id = system::new_uuid();
        std::future<void> answer = agent->await_control_request(request_id);
        if (!agent->send_line(line_of(tool_id, request_id))) {
            agent->drop_control_request(request_id);
            continue;
        }
        answers.push_back(std::move(answer));
    }
    const auto deadline = clock.now() + kSubagentWait;
    for (auto& answer : answers) {
        if (agent->exited->load()) return;
        const auto left = deadline - clock.now();
        if (left <= Clock::duration::zero()) return;
        clock.wait(answer, left);
    }
}

std::vector<EntryName> pending_entry_names(const output::ingest::TaskMap& entries) {
    std::vector<EntryName> names;
    for (const auto& [key, entry] : entries) {
        if (!entry.ended && !entry.agent_reported) names.emplace_back(entry.sequence, key);
    }
    return names;
}

std::vector<EntryName> pending_entry_names_b(const output::ingest::TaskMap& entries) {
    std::vector<EntryName> names;
    for (const auto& [key, entry] : entries) {
        if (!entry.ended) names.emplace_back(entry.sequence, key);
    }
    return names;
}

}  // namespace morvellan_server::orchestration::tasks::subagents
