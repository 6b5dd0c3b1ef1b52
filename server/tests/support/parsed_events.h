// One short line per parsed event, so parser tests compare whole event lists as tables of texts.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "provider/parsed/parsed_event.h"

namespace morvellan_test {

namespace parsed_detail {

namespace p = morvellan_server::provider::parsed;
namespace out = morvellan_server::events;
namespace types = morvellan_server::types;

inline const char* status_text(types::ToolStatus s) {
    switch (s) {
        case types::ToolStatus::Pending: return "pending";
        case types::ToolStatus::Running: return "running";
        case types::ToolStatus::Done: return "done";
        case types::ToolStatus::Error: return "error";
    }
    return "?";
}

inline const char* task_status_text(types::BackgroundTaskStatus s) {
    switch (s) {
        case types::BackgroundTaskStatus::Running: return "running";
        case types::BackgroundTaskStatus::Waiting: return "waiting";
        case types::BackgroundTaskStatus::Done: return "done";
        case types::BackgroundTaskStatus::Failed: return "failed";
        case types::BackgroundTaskStatus::Stopped: return "stopped";
    }
    return "?";
}

inline std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

inline std::string steps_text(const std::vector<types::PlanStep>& steps) {
    std::string s = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) s += ", ";
        s += steps[i].text + ":" + status_text(steps[i].status);
    }
    return s + "]";
}

inline std::string server_event(const p::ServerEvent& e) {
    if (auto* t = std::get_if<out::TextDelta>(&e)) return "text " + t->text;
    if (auto* t = std::get_if<out::Thinking>(&e)) {
        return "thinking " + t->text + (t->startedAt && t->startedAt == t->endedAt ? " (closed)" : "");
    }
    if (auto* t = std::get_if<out::ToolStarted>(&e)) {
        std::string s = "toolStarted " + t->tool.id + " " + t->tool.name + " \"" + t->tool.summary + "\"";
        if (t->tool.subagent) s += " subagent=" + t->tool.subagent->kind + "/" + t->tool.subagent->description;
        if (t->tool.parent) s += " parent=" + *t->tool.parent;
        if (t->tool.lines)
            s += " +" + std::to_string(t->tool.lines->added) + "-" + std::to_string(t->tool.lines->removed);
        return s;
    }
    if (auto* t = std::get_if<out::ToolFinished>(&e)) {
        return "toolFinished " + t->toolId + (t->isError ? " error " : " ok ") + opt(t->output);
    }
    if (auto* t = std::get_if<out::PlanUpdated>(&e)) return "plan " + steps_text(t->steps);
    if (auto* t = std::get_if<out::FileTouched>(&e)) return "file " + t->path;
    if (auto* t = std::get_if<out::PlanProposed>(&e)) return "planProposed " + t->text;
    if (std::holds_alternative<out::MessageCutOff>(e)) return "cutOff";
    if (auto* t = std::get_if<out::Refused>(&e))
        return "refused " + opt(t->refusal.category) + " " + t->refusal.explanation;
    return "event#" + std::to_string(e.index());
}

inline std::string task_event(const p::TaskEvent& e) {
    if (auto* t = std::get_if<p::TaskStarted>(&e)) {
        return "taskStarted " + t->taskId + " tool=" + t->task.toolId + " kind=" + t->task.kind + " \"" +
               t->task.description + "\" run=" + opt(t->task.runId) + (t->main ? " main" : " sub") +
               (t->backgrounded ? " bg" : "");
    }
    if (auto* t = std::get_if<p::TaskUpdated>(&e)) {
        return "taskUpdated " + t->taskId + " " + opt(t->description) + (t->backgrounded ? " bg" : "") +
               (t->status ? std::string(" ") + task_status_text(*t->status) : "");
    }
    if (auto* t = std::get_if<p::TaskProgress>(&e)) return "taskProgress " + t->taskId + " " + t->text;
    if (auto* t = std::get_if<p::TaskEnded>(&e)) {
        return "taskEnded " + t->taskId + " " + task_status_text(t->status) + " " + opt(t->summary) +
               (t->outputFile ? " file" : "");
    }
    const auto& list = std::get<p::TaskListChanged>(e);
    std::string s = "taskList";
    for (const auto& id : list.taskIds) s += " " + id;
    return s;
}

inline std::string goal_event(const p::GoalChange& g) {
    if (auto* o = std::get_if<p::GoalObjective>(&g)) {
        return "goal objective \"" + o->objective + "\" " + (o->checks ? std::to_string(*o->checks) : "-");
    }
    if (std::holds_alternative<p::GoalChecked>(g)) return "goal checked";
    if (std::holds_alternative<p::GoalAnswerEnded>(g)) return "goal answerEnded";
    if (std::holds_alternative<p::GoalCleared>(g)) return "goal cleared";
    return "goal reported";
}

}  // namespace parsed_detail

inline std::string describe(const morvellan_server::provider::parsed::ParsedEvent& e) {
    using namespace parsed_detail;
    if (auto* s = std::get_if<p::ServerEvent>(&e)) return server_event(*s);
    if (auto* s = std::get_if<p::SessionId>(&e)) return "session " + s->id;
    if (auto* s = std::get_if<p::SlashCommands>(&e)) {
        std::string t = "slash";
        for (const auto& c : s->commands) t += " " + c.name;
        return t;
    }
    if (auto* s = std::get_if<p::TaskInfo>(&e)) return task_event(s->event);
    if (auto* s = std::get_if<p::RateLimits>(&e)) {
        std::string t = "limits";
        for (const auto& w : s->windows) {
            t += " " + w.label + "=" +
                 morvellan_server::json::write_text(morvellan_server::json::Value(w.usedPercent)) + "@" +
                 (w.resetsAt ? std::to_string(*w.resetsAt) : "-");
        }
        return t;
    }
    if (auto* s = std::get_if<p::Usage>(&e)) {
        return "usage " + s->key + " " + std::to_string(s->input) + "/" + std::to_string(s->cacheRead) + "/" +
               std::to_string(s->cacheWrite) + "/" + std::to_string(s->output) + " ctx " + std::to_string(s->context) +
               (s->main ? " main" : " sub");
    }
    if (std::holds_alternative<p::Compacting>(e)) return "compacting";
    if (auto* s = std::get_if<p::Retrying>(&e)) {
        return "retrying " + s->reason + " " + std::to_string(s->attempt) + "/" + std::to_string(s->maxAttempts);
    }
    if (auto* s = std::get_if<p::Error>(&e)) return "error " + s->text;
    if (std::holds_alternative<p::SessionLost>(e)) return "sessionLost";
    if (auto* s = std::get_if<p::StdinReply>(&e)) return "stdin " + s->line;
    if (auto* s = std::get_if<p::ApprovalRequest>(&e)) {
        std::string t = "approval " + s->title + " | " + s->detail;
        if (s->target) {
            t += " | " + std::string(morvellan_server::settings::text(s->target->kind));
            for (const auto& i : s->target->items) t += " " + i;
        }
        if (!s->questions.empty()) t += " | " + std::to_string(s->questions.size()) + " questions";
        return t;
    }
    if (auto* s = std::get_if<p::AutoResolved>(&e)) {
        std::string t = "check " + s->title + " | " + s->detail;
        if (s->target) {
            t += " | " + std::string(morvellan_server::settings::text(s->target->kind));
            for (const auto& i : s->target->items) t += " " + i;
        }
        return t + " | " + s->replyKey.dump();
    }
    if (auto* s = std::get_if<p::Compacted>(&e)) return "compacted " + opt(s->summary);
    if (auto* s = std::get_if<p::JobRequest>(&e))
        return "job " + s->server + " " + s->tool + " " + s->id.dump() + " " + s->arguments.dump();
    if (std::holds_alternative<p::SteerAccepted>(e)) return "steerAccepted";
    if (auto* s = std::get_if<p::ControlResponse>(&e)) return "controlResponse " + s->requestId;
    if (auto* s = std::get_if<p::GoalEvent>(&e)) return goal_event(s->change);
    if (std::holds_alternative<p::TurnFinished>(e)) return "turnFinished";
    return "control#" + std::to_string(p::tag(e));
}

inline std::vector<std::string> describe(const std::vector<morvellan_server::provider::parsed::ParsedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

}  // namespace morvellan_test
