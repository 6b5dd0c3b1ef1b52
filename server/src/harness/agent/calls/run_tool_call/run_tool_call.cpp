// The steps of one call, in their order.
#include "harness/agent/calls/run_tool_call.h"

#include <algorithm>
#include <utility>

#include "harness/agent/calls/forward.h"
#include "harness/agent/calls/hooks.h"
#include "harness/agent/calls/permission.h"
#include "harness/agent/calls/questions.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/tools/describe/call_summary.h"
#include "harness/tools/describe/display_path.h"
#include "harness/tools/dispatch.h"
#include "json/lenient.h"
#include "json/value.h"
#include "json/writer.h"
#include "system/fs/atomic_write.h"
#include "system/fs/expand_home.h"
#include "utf8/space.h"

namespace morvellan_server::harness::agent::calls {
namespace {

using json::Value;
using types::HookEvent;

// Written straight into the line, members in the order a JSON object writes them: the output is
// copied once, not into a value first.
void write_tool_done(std::string_view id, bool error, const std::string& output,
                     const std::optional<std::string>& path = std::nullopt) {
    std::string line;
    line.reserve(output.size() + id.size() + (path ? path->size() : 0) + 64);
    json::Writer w(line);
    w.begin_object();
    w.key("error");
    w.boolean(error);
    w.key("id");
    w.string(id);
    w.key("output");
    w.string(output);
    if (path) {
        w.key("path");
        w.string(*path);
    }
    w.key("type");
    w.string("api.tool_done");
    w.end_object();
    turn::write_event_text(std::move(line));
}

void write_tool_started(std::string_view id, std::string_view name, std::string_view summary) {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(name);
    w.key("summary");
    w.string(summary);
    w.key("type");
    w.string("api.tool");
    w.end_object();
    turn::write_event_text(std::move(line));
}

// The whole output goes to the session's folder (0600 in 0700 folders) before it is cut. Ids
// that strip to one name, or that a provider starts again at each reply, get "-2", "-3", … so
// that no output overwrites another.
std::string save_and_cut(const turn::AgentTurn& turn, std::string_view id, const std::string& output) {
    std::optional<std::filesystem::path> saved;
    if (const auto folder = session_folder(turn)) {
        const std::string name = saved_output_name(id);
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);  // less ".txt"
        const auto name_for = [&](std::size_t number) {
            return number == 1 ? name : std::string(stem) + "-" + std::to_string(number) + ".txt";
        };
        if (auto file = system::fs::write_new_file_atomic(*folder, name_for, output)) saved = std::move(*file);
    }
    return tools::dispatch::cut_output(output, saved);
}

void apply_repeat_rule(turn::AgentTurn& turn, std::string_view name, const Value& arguments, std::string& output) {
    if (name == "job_list" || name == "job_output") return;
    std::string key = std::string(name) + " " + json::write_text(arguments);
    if (key == turn.last_call) {
        ++turn.repeat_count;
    } else {
        turn.last_call = std::move(key);
        turn.repeat_count = 1;
    }
    const auto count = turn.repeat_count;
    if (count == 3 || count == 5 || count == 8) {
        output += "\n\n(You have now made this exact call " + std::to_string(count) +
                  " times in a row, and the same call gives the same result. Try a different approach, or tell "
                  "the user what is in the way.)";
    }
}

ToolResult from_dispatch(Result<std::string> outcome) {
    if (outcome) return {.error = false, .text = std::move(outcome).value()};
    return {.error = true, .text = std::move(outcome).take_error().message};
}

// Steps 7 and 8: the permission step, then the call itself.
ToolResult run_built_in(turn::AgentTurn& turn, const request::ReplyToolCall& call, const Value& arguments,
                        const std::optional<std::string>& conflict) {
    if (auto refused = permission_step(turn, call.id, call.name, arguments, conflict)) return std::move(*refused);
    if (call.name == "bash") return forward_to_app(turn, call.id, call.name, arguments, kEndedBeforeTool);
    std::optional<std::filesystem::path> resolved;  // the call's `path`, resolved once
    if (const std::string* path = json::lenient::text(arguments, "path"))
        resolved = system::fs::expand_home(turn.working_folder, *path);
    if (call.name == "read_file" && resolved) {
        if (auto image = read_image_file(turn, *resolved)) return std::move(*image);
    }
    ToolResult result;
    if (auto ahead = turn.results_ahead.find(call.id); ahead != turn.results_ahead.end()) {
        result = std::move(ahead->second);
        turn.results_ahead.erase(ahead);
    } else {
        result = from_dispatch(tools::dispatch::run_tool(call.name, arguments, turn.working_folder));
    }
    if (!result.error && resolved) remember_read(turn, call.name, *resolved);
    return result;
}

}  // namespace

CallOutcome run_tool_call(turn::AgentTurn& turn, const request::ReplyToolCall& call) {
    const std::string_view id = call.id;
    const std::string& name = call.name;
    const std::string_view written =
        utf8::trim_space(call.arguments).empty() ? std::string_view("{}") : std::string_view(call.arguments);
    auto parsed = json::parse(written);
    if (!parsed) {
        const std::string& reason = parsed.error();
        std::string text = turn.reply_cut_off
                               ? "Your reply reached the output limit, so these arguments were cut off (" + reason +
                                     "). Make the call again with less in it, such as a shorter file written first "
                                     "and the rest added with edit_file."
                               : "The arguments were not valid JSON (" + reason + "); call the tool again";
        turn::write_event(Value{{"type", "api.tool"}, {"id", std::string(id)}, {"name", name}, {"summary", ""}});
        write_tool_done(id, true, text);
        return {.text = std::move(text), .stop = false};
    }
    const Value arguments = std::move(parsed).value();
    write_tool_started(id, name, tools::describe::call_summary(name, arguments, turn.working_folder));

    // A tool the request did not offer (a write in plan mode, the screen with computer use off) is
    // not run, asked for or handed to a hook; the model reads that there is no such tool.
    const bool known = offered(turn, name);
    if (known) {
        if (auto refusal = run_tool_hooks(turn, HookEvent::PreToolUse, name, arguments)) {
            write_tool_done(id, true, *refusal);
            return {.text = std::move(*refusal), .stop = false};
        }
    }

    ToolResult result;
    bool stop = false;
    const auto& mcp_tools = turn.request.mcpTools;
    const auto entry = std::find_if(mcp_tools.begin(), mcp_tools.end(), [&](const auto& t) { return t.name == name; });
    if (!known) {
        result = {.error = true, .text = tools::dispatch::no_such_tool(name)};
    } else if (entry != mcp_tools.end()) {
        result = call_mcp_tool(turn, id, *entry, arguments);
    } else if (name == "ask_user") {
        result = run_ask_user(turn, id, arguments);
    } else if (name == "job_output" || name == "job_kill" || name == "job_list") {
        result = forward_to_app(turn, id, name, arguments, kEndedBeforeTool);
    } else if (name == "request_secret") {
        result = forward_to_app(turn, id, name, arguments, kEndedBeforeUser);
    } else if (name == "update_plan") {
        turn::write_event(Value{{"type", "api.todos"}, {"steps", json::lenient::member_or_null(arguments, "steps")}});
        result = {.error = false,
                  .text =
                      "The plan is shown to the user. Call update_plan again with the whole list each time a "
                      "step starts or finishes."};
    } else if (name == "propose_plan") {
        turn::write_event(Value{{"type", "api.plan"}, {"text", json::lenient::text_or(arguments, "plan", "")}});
        result = {.error = false, .text = "The plan was shown to the user, who will reply."};
        stop = true;
    } else {
        const auto conflict = name == "write_file" ? stale_write_conflict(turn, arguments) : std::nullopt;
        result = run_built_in(turn, call, arguments, conflict);
    }

    std::string output = std::move(result.text);
    if (output.size() > tools::dispatch::kMaxOutputBytes) output = save_and_cut(turn, id, output);
    if (known) {
        if (auto added = run_tool_hooks(turn, HookEvent::PostToolUse, name, arguments, output))
            output += "\n\n" + *added;
    }
    apply_repeat_rule(turn, name, arguments, output);
    std::optional<std::string> shown_path;
    if ((name == "write_file" || name == "edit_file") && !result.error) {
        if (const std::string* path = json::lenient::text(arguments, "path"))
            shown_path =
                tools::describe::display_path(system::fs::expand_home(turn.working_folder, *path), turn.working_folder);
    }
    write_tool_done(id, result.error, output, shown_path);
    return {.text = std::move(output), .stop = stop};
}

}  // namespace morvellan_server::harness::agent::calls
