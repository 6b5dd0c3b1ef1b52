#include "provider/antigravity/antigravity.h"

#include <utility>

#include "json/lenient.h"
#include "provider/hooks/antigravity.h"
#include "provider/parsed/events.h"
#include "provider/parsed/summary.h"
#include "provider/probe/locator.h"
#include "provider/turn/message_text.h"
#include "system/host/home.h"
#include "system/process/command.h"

namespace morvellan_server::provider::antigravity {
namespace {

using namespace json::lenient;
using parsed::ParsedEvent;
using types::AccessMode;

constexpr std::string_view kPrint = "--print=";

std::optional<std::string_view> mode_flag(AccessMode mode) {
    switch (mode) {
        case AccessMode::Supervised: return std::nullopt;
        case AccessMode::AutoAcceptEdits: return "--mode=accept-edits";
        case AccessMode::Auto: return "--mode=auto";
        case AccessMode::FullAccess: return "--dangerously-skip-permissions";
    }
    return std::nullopt;
}

// The compact JSON text of a member; "null" when it is missing.
std::string member_text(const json::Value& v, std::string_view name) {
    return json::write_text(member_or_null(v, name));
}

std::uint64_t count_or_zero(const json::Value& v, std::string_view name) { return count(v, name).value_or(0); }

void init_events(const json::Value& line, const turn::ParseContext& context, std::vector<ParsedEvent>& out) {
    if (const std::string* id = text(line, "conversation_id"); id && !id->empty())
        out.push_back(parsed::SessionId{*id});
    // Whatever follows "/goal" is the objective, words like "clear" included.
    auto goal = turn::parse_goal_command(context.message_text);
    if (goal && !goal->rest.empty()) out.push_back(parsed::GoalEvent{parsed::GoalObjective{.objective = goal->rest}});
}

void result_events(const json::Value& line, std::vector<ParsedEvent>& out) {
    const json::Value& r = member_or_null(line, "result");
    const std::string* status = text(r, "status");
    if (status && *status == "SUCCESS") return;
    const std::string* error = text(r, "error");
    if (error && !error->empty())
        out.push_back(parsed::Error{*error});
    else if (status)
        out.push_back(parsed::Error{*status});
    else
        out.push_back(parsed::Error{"Turn failed"});
}

std::string tool_summary_of(const json::Value& tool, std::string_view root) {
    const json::Value& params = member_or_null(tool, "parameters");
    if (const std::string* path = text(params, "Path")) return parsed::relative_path(root, *path);
    if (const std::string* command = text(params, "CommandLine")) return parsed::summary_line(*command);
    return parsed::tool_summary(params, root);
}

void step_events(const json::Value& line, const turn::ParseContext& context, std::string_view reply_id,
                 std::vector<ParsedEvent>& out) {
    const json::Value& s = member_or_null(line, "step_update");
    // A subagent's steps are not shown.
    if (const json::Value* sub = member(s, "subagent_info"); sub && !sub->is_null()) return;
    if (const std::string* delta = text(s, "text_delta"); delta && !delta->empty()) {
        out.push_back(parsed::text_delta(reply_id, *delta));
    }
    const json::Value& tool = member_or_null(s, "tool_info");
    const std::string* name = text(tool, "name");
    if (!name) name = text(s, "tool_name");
    if (name) {
        const std::string id = "step-" + member_text(s, "step_index");
        out.push_back(parsed::tool_started(
            reply_id, {.id = id, .name = *name, .summary = tool_summary_of(tool, context.project_folder)}));
        if (const std::string* state = text(s, "state"); state && *state == "DONE") {
            const std::string* error = text(tool, "error");
            const std::string* output = text(tool, "output");
            out.push_back(parsed::tool_finished(reply_id, id, error && !error->empty(),
                                                output ? std::string_view(*output) : std::string_view()));
        }
    }
    const json::Value* usage = member(s, "usage");
    if (!usage || !usage->is_object()) return;
    const std::uint64_t input = count_or_zero(*usage, "input_tokens");
    const std::uint64_t cached = count_or_zero(*usage, "cache_read_tokens");
    out.push_back(parsed::Usage{
        .key = member_text(s, "conversation_id") + "-" + member_text(s, "step_index"),
        .input = input > cached ? input - cached : 0,
        .cacheRead = cached,
        .cacheWrite = 0,
        .output = count_or_zero(*usage, "output_tokens") + count_or_zero(*usage, "thinking_tokens"),
        .context = input,
        .main = true,
    });
}

}  // namespace

Result<std::vector<std::string>> launch_args(const turn::LaunchInput& input) {
    return launch_args(input, hooks::antigravity_hooks_dir(input.hooks, input.system_prompt));
}

Result<std::vector<std::string>> launch_args(const turn::LaunchInput& input,
                                             const std::optional<std::filesystem::path>& hooks_dir) {
    std::string print = std::string(kPrint) + turn::text_with_attachments(input.text, input.attachments);
    if (print.size() > system::process::kMaxArgString) {
        return fail("The message is too long to hand to the Antigravity CLI (" +
                    std::to_string(print.size() - kPrint.size()) + " bytes; at most " +
                    std::to_string(system::process::kMaxArgString - kPrint.size()) + ")");
    }
    std::vector<std::string> args{"--output-format", "stream-json"};
    if (auto flag = mode_flag(input.access_mode)) args.emplace_back(*flag);
    if (hooks_dir) args.push_back("--add-dir=" + hooks_dir->string());
    if (input.session_id) args.push_back("--conversation=" + *input.session_id);
    if (input.model) args.push_back("--model=" + *input.model);
    if (input.effort) args.push_back("--effort=" + *input.effort);
    args.push_back(std::move(print));
    return args;
}

std::vector<ParsedEvent> parse_line(const json::Value& line, const turn::ParseContext& context,
                                    std::string_view reply_id) {
    std::vector<ParsedEvent> out;
    const std::string* event = text(line, "event");
    if (!event) return out;
    if (*event == "init")
        init_events(line, context, out);
    else if (*event == "result")
        result_events(line, out);
    else if (*event == "step_update")
        step_events(line, context, reply_id, out);
    return out;
}

void sign_in_hint(probe::AgentStatus& status) {
    status.signedIn = probe::antigravity_path().has_value();
    status.detail =
        status.signedIn ? "Using the Antigravity CLI — run `agy` once to sign in" : "Antigravity CLI is not installed";
}

std::optional<std::filesystem::path> home_dir() {
    auto home = system::host::home_folder();
    if (!home) return std::nullopt;
    return *home / ".gemini";
}

}  // namespace morvellan_server::provider::antigravity
