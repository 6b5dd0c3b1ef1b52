#include "orchestration/output/ingest/repeat_guard.h"

#include <utility>

namespace morvellan_server::orchestration::output::ingest {

void RepeatGuard::tool_started(const types::ToolCall& call) {
    if (calls.contains(call.id)) return;
    std::string signature = call.name;
    signature += '\0';
    signature += call.summary;
    calls.emplace(call.id, Call{.name = call.name, .signature = std::move(signature)});
}

std::optional<std::string> RepeatGuard::tool_finished(std::string_view id, bool failed,
                                                      std::optional<std::string_view> output) {
    const auto found = calls.find(id);
    if (found == calls.end()) return std::nullopt;
    Call call = std::move(found->second);
    calls.erase(found);
    const bool was_reset = std::exchange(reset, false);
    if ((was_reset || call.file_changed) && !failed) {
        last_outcome.reset();
        run = 0;
        return std::nullopt;
    }
    std::string outcome = std::move(call.signature);
    outcome += '\0';
    outcome += failed ? std::string_view("failed") : output.value_or(std::string_view());
    if (last_outcome == outcome) {
        ++run;
        if (run == kRepeatLimit) return std::move(call.name);
        return std::nullopt;
    }
    last_outcome = std::move(outcome);
    run = 1;
    return std::nullopt;
}

void RepeatGuard::file_changed() {
    reset = true;
    for (auto& [id, call] : calls) call.file_changed = true;
}

}  // namespace morvellan_server::orchestration::output::ingest
