#include "types/tool_call.h"

#include <utility>

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(ToolStatus) {
    static const auto d = json::enumeration<ToolStatus>({
        {"pending", ToolStatus::Pending},
        {"running", ToolStatus::Running},
        {"done", ToolStatus::Done},
        {"error", ToolStatus::Error},
    });
    return d;
}

MV_JSON_RECORD(EditLines) {
    static const auto d = json::record<EditLines>("EditLines", {
                                                                   json::required<&EditLines::added>("added"),
                                                                   json::required<&EditLines::removed>("removed"),
                                                               });
    return d;
}

MV_JSON_RECORD(ToolCall) {
    static const auto d = json::record<ToolCall>(
        "ToolCall", {
                        json::required<&ToolCall::id>("id"),
                        json::required<&ToolCall::name>("name"),
                        json::required<&ToolCall::summary>("summary"),
                        json::required<&ToolCall::status>("status"),
                        json::optional_defaulted<&ToolCall::subagent>("subagent"),
                        json::optional_defaulted<&ToolCall::parent>("parent"),
                        json::optional_defaulted<&ToolCall::startedAt>("startedAt"),
                        json::optional_defaulted<&ToolCall::endedAt>("endedAt"),
                        json::optional_defaulted<&ToolCall::output>("output").omit_if_none(),
                        json::optional_defaulted<&ToolCall::childThreadId>("childThreadId").omit_if_none(),
                        json::optional_defaulted<&ToolCall::lines>("lines").omit_if_none(),
                    });
    return d;
}

MV_JSON_RECORD(PlanStep) {
    static const auto d = json::record<PlanStep>("PlanStep", {
                                                                 json::required<&PlanStep::text>("text"),
                                                                 json::required<&PlanStep::status>("status"),
                                                             });
    return d;
}

ToolCall start_tool_call(std::string id, std::string name, std::string summary, std::optional<SubAgent> subagent,
                         std::optional<std::string> parent, std::uint64_t now_ms) {
    ToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    call.summary = std::move(summary);
    call.status = ToolStatus::Running;
    call.subagent = std::move(subagent);
    call.parent = std::move(parent);
    call.startedAt = now_ms;
    return call;
}

bool finish_tool_call(std::vector<ToolCall>& tools, std::string_view id, std::optional<std::string> output,
                      bool is_error, std::uint64_t now_ms) {
    for (auto& call : tools) {
        if (call.id != id) continue;
        call.output = std::move(output);
        call.endedAt = now_ms;
        call.status = is_error ? ToolStatus::Error : ToolStatus::Done;
        return true;
    }
    return false;
}

void end_running_tool_calls(std::vector<ToolCall>& tools, bool reply_complete, std::uint64_t now_ms) {
    for (auto& call : tools) {
        if (call.status != ToolStatus::Running) continue;
        call.endedAt = now_ms;
        call.status = reply_complete ? ToolStatus::Done : ToolStatus::Error;
    }
}

}  // namespace morvellan_server::types
