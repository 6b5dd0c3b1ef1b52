#include "provider/codex/input.h"

#include <unordered_map>
#include <utility>

#include "agents/cli_files.h"
#include "json/codec.h"
#include "json/writer.h"
#include "logging/log.h"
#include "provider/codex/codex.h"
#include "provider/codex/home.h"
#include "provider/codex/info.h"
#include "provider/codex/input_items.h"
#include "provider/hooks/commands.h"
#include "provider/turn/message_text.h"
#include "skills/launch_dir.h"
#include "skills/skill.h"
#include "system/process/command.h"
#include "utf8/space.h"
#include "version.h"

namespace morvellan_server::provider::codex::input {

const std::string_view kPlanModeText =
    "You are in plan mode: investigate and plan, but do not change files. When the plan is ready, present it once, "
    "wrapped in a <proposed_plan> block with the opening and closing tags each on their own line and Markdown "
    "inside. Give it a clear title, a short summary, the key changes, how to test them, and any assumptions. Do not "
    "ask whether to proceed; the user implements or refines the plan from there.";

namespace {

using types::AccessMode;

constexpr std::string_view kNameRule = "Codex takes agent names of 1 to 64 letters A-Z or a-z, digits, \"_\" and \"-\"";

std::string request(int id, std::string_view method, json::Value params) {
    return json::write_text(json::Value{{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}});
}

struct AccessRow {
    std::string_view policy;
    std::string_view reviewer;
    std::string_view sandbox;
};

AccessRow access_row(AccessMode mode) {
    switch (mode) {
        case AccessMode::Supervised: return {"untrusted", "user", "readOnly"};
        case AccessMode::AutoAcceptEdits: return {"on-request", "user", "workspaceWrite"};
        case AccessMode::Auto: return {"on-request", "auto_review", "workspaceWrite"};
        case AccessMode::FullAccess: return {"never", "user", "dangerFullAccess"};
    }
    return {"untrusted", "user", "readOnly"};
}

void warn_skipped(std::string_view name, std::string_view error) {
    // Quoted: the name is the user's, and a line feed in it would start a log line of its own.
    std::string text = "failed to hand Codex the agent ";
    json::append_quoted(text, name);
    text += ": ";
    text += error;
    logging::warn(kLogTarget, text);
}

// The listed id the agent's model names, whole or after its first "/".
std::optional<std::string> listed_model(std::string_view model, const std::vector<cli_info::ModelOption>& listed) {
    const std::size_t slash = model.find('/');
    const std::optional<std::string_view> bare =
        slash == std::string_view::npos ? std::nullopt : std::optional(model.substr(slash + 1));
    for (const auto& option : listed) {
        if (option.id == model || (bare && option.id == *bare)) return option.id;
    }
    return std::nullopt;
}

json::Value thread_request_params(const std::string& thread_id) { return json::Value{{"threadId", thread_id}}; }

parsed::ParsedEvent stdin_line(std::string line) { return parsed::StdinReply{std::move(line)}; }

}  // namespace

std::vector<std::string> start_session(const turn::LaunchInput& input) {
    json::Value roots = json::Value::array();
    if (input.skills_dir) roots.push_back(*input.skills_dir);
    const json::Value initialize = {
        {"capabilities", {{"experimentalApi", true}}},
        {"clientInfo", {{"name", "morvellan"}, {"title", "Morvellan"}, {"version", std::string(kAppVersion)}}}};
    std::optional<std::string_view> thread_id;
    if (input.session_id) thread_id = *input.session_id;
    return {request(kInitializeId, "initialize", initialize), json::write_text(json::Value{{"method", "initialized"}}),
            request(kSkillRootsId, "skills/extraRoots/set", {{"extraRoots", std::move(roots)}}),
            request(kThreadId, thread_id ? "thread/resume" : "thread/start", thread_params(input, thread_id))};
}

json::Value thread_params(const turn::LaunchInput& input, std::optional<std::string_view> thread_id) {
    json::Value params = {{"cwd", input.cwd}};
    if (input.model) params["model"] = *input.model;
    if (input.system_prompt) params["developerInstructions"] = *input.system_prompt;
    if (thread_id) {
        params["threadId"] = std::string(*thread_id);
        params["excludeTurns"] = true;
    }
    return params;
}

bool valid_agent_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxAgentName) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> app_server_args_in(const turn::LaunchInput& input, const std::filesystem::path& cli_launch_dir,
                                            const ModelSource& models) {
    std::vector<std::string> args;
    std::optional<std::vector<cli_info::ModelOption>> listed;
    for (const auto& agent : input.agents) {
        if (!valid_agent_name(agent.name)) {
            warn_skipped(agent.name, kNameRule);
            continue;
        }
        std::string text =
            "developer_instructions = " + hooks::toml_string(utf8::trim_space(agent.instructions)) + "\n";
        if (agent.model) {
            // Reading the list runs the CLI, which may first try the network: only when it is needed.
            if (!listed) listed = visible_models(models());
            if (auto id = listed_model(*agent.model, *listed)) text += "model = " + hooks::toml_string(*id) + "\n";
        }
        const std::string& described = agent.description ? *agent.description : agent.title ? *agent.title : agent.name;
        std::string description = "agents." + agent.name + ".description=" + hooks::toml_string(described);
        if (description.size() > system::process::kMaxArgString) {
            warn_skipped(agent.name, "its description is longer than one argument may be");
            continue;
        }
        auto path = agents::write_cli_agent_file_in(cli_launch_dir, input.cwd, agent.name + ".toml", text);
        if (!path) {
            warn_skipped(agent.name, path.error());
            continue;
        }
        std::string config_file = "agents." + agent.name + ".config_file=" + hooks::toml_string(path->string());
        args.insert(args.end(), {"-c", std::move(description), "-c", std::move(config_file)});
    }
    return args;
}

std::vector<std::string> app_server_args(const turn::LaunchInput& input) {
    if (input.agents.empty()) return {};
    auto dir = skills::launch_dir("codex");
    if (!dir) {
        for (const auto& agent : input.agents) warn_skipped(agent.name, "The application's folders are not set");
        return {};
    }
    return app_server_args_in(input, *dir, [] { return debug_models(); });
}

std::vector<std::string> config_override_args(const turn::LaunchInput& input) {
    if (input.compact_window == 0) return {};
    return {"-c", "model_auto_compact_token_limit=" + std::to_string(input.compact_window)};
}

json::Value input_items(std::string_view text, const std::vector<types::Attachment>& attachments,
                        const std::optional<std::string>& skills_dir) {
    std::vector<json::Value> items;
    items.push_back({{"text", std::string(text)}, {"type", "text"}});
    // Without a "$" no word can name a skill: the folder is not read.
    if (skills_dir && text.find('$') != std::string_view::npos) {
        const std::vector<skills::Skill> skills = skills::read_skills_dir(*skills_dir);
        if (!skills.empty()) {
            // The first skill of each name, so every word costs one look-up.
            std::unordered_map<std::string_view, const skills::Skill*> by_name;
            for (const auto& skill : skills) by_name.emplace(skill.name, &skill);
            for (const std::string_view word : utf8::split_at_space(text)) {
                const auto name = skills::mentioned_name(word);
                if (!name) continue;
                if (auto found = by_name.find(*name); found != by_name.end()) {
                    items.push_back({{"name", found->second->name}, {"path", found->second->path}, {"type", "skill"}});
                    break;
                }
            }
        }
    }
    image_items(items, attachments);
    return json::Value(std::move(items));
}

std::string turn_start_request(const turn::LaunchInput& input, std::string_view thread_id, std::string_view text,
                               std::optional<std::string_view> fallback_model) {
    const AccessRow row = access_row(input.access_mode);
    json::Value params = {
        {"threadId", std::string(thread_id)},
        {"cwd", input.cwd},
        {"input", text.empty() ? json::Value::array() : input_items(text, input.attachments, input.skills_dir)},
        {"approvalPolicy", std::string(row.policy)},
        {"approvalsReviewer", std::string(row.reviewer)},
        {"sandboxPolicy", {{"type", std::string(row.sandbox)}}},
    };
    if (input.model) params["model"] = *input.model;
    if (input.effort) params["effort"] = *input.effort;
    std::optional<std::string> collaboration_model = input.model;
    if (!collaboration_model && fallback_model) collaboration_model = std::string(*fallback_model);
    if (!collaboration_model) collaboration_model = configured_model();
    if (collaboration_model) {
        const json::Value effort = input.effort ? json::Value(*input.effort) : json::Value(nullptr);
        const json::Value instructions =
            input.plan_mode ? json::Value(std::string(kPlanModeText)) : json::Value(nullptr);
        params["collaborationMode"] = {{"mode", input.plan_mode ? "plan" : "default"},
                                       {"settings",
                                        {{"model", *collaboration_model},
                                         {"reasoning_effort", effort},
                                         {"developer_instructions", instructions}}}};
    }
    return request(kTurnId, "turn/start", std::move(params));
}

std::string steer_turn(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                       const std::vector<types::Attachment>& attachments) {
    return request(kSteerId, "turn/steer",
                   {{"expectedTurnId", std::string(turn_id)},
                    {"input", input_items(text, attachments, std::nullopt)},
                    {"threadId", std::string(thread_id)}});
}

std::string interrupt_turn(std::string_view thread_id, std::string_view turn_id) {
    return request(kInterruptId, "turn/interrupt",
                   {{"threadId", std::string(thread_id)}, {"turnId", std::string(turn_id)}});
}

std::string answer_request(const json::Value& reference, bool allow, const types::Answers& answers) {
    json::Value id = nullptr;
    bool question = false;
    if (reference.is_object()) {
        if (auto it = reference.find("id"); it != reference.end()) id = *it;
        if (auto it = reference.find("question"); it != reference.end()) question = it->is_boolean() && it->get<bool>();
    }
    json::Value result;
    if (question) {
        json::Value entries = json::Value::object();
        for (auto& [question_id, entry] : answer_entries(answers, allow)) entries[question_id] = std::move(entry);
        result = {{"answers", std::move(entries)}};
    } else {
        result = {{"decision", allow ? "accept" : "decline"}};
    }
    return json::write_text(json::Value{{"id", std::move(id)}, {"result", std::move(result)}});
}

std::vector<parsed::ParsedEvent> message_requests(const turn::LaunchInput& input, std::string_view message_text,
                                                  std::string_view thread_id,
                                                  std::optional<std::string_view> fallback_model) {
    const std::string thread(thread_id);
    std::vector<parsed::ParsedEvent> lines;
    const auto turn = [&](std::string_view text) {
        lines.push_back(stdin_line(turn_start_request(input, thread_id, text, fallback_model)));
    };
    if (auto command = turn::parse_goal_command(message_text)) {
        using Kind = turn::GoalCommand::Kind;
        switch (command->kind) {
            case Kind::Show:
                lines.push_back(stdin_line(request(kGoalCommandId, "thread/goal/get", thread_request_params(thread))));
                break;
            case Kind::Clear:
                lines.push_back(
                    stdin_line(request(kGoalCommandId, "thread/goal/clear", thread_request_params(thread))));
                break;
            case Kind::Pause:
                lines.push_back(stdin_line(
                    request(kGoalCommandId, "thread/goal/set", {{"status", "paused"}, {"threadId", thread}})));
                break;
            case Kind::Resume: turn(""); break;
            case Kind::Set:
                lines.push_back(stdin_line(request(kGoalSetId, "thread/goal/clear", thread_request_params(thread))));
                lines.push_back(
                    stdin_line(request(kGoalSetId, "thread/goal/set",
                                       {{"objective", command->rest}, {"status", "paused"}, {"threadId", thread}})));
                turn(turn::text_with_attachments(command->rest, input.attachments));
                break;
        }
        return lines;
    }
    if (utf8::trim_space(message_text) == "/compact" && input.attachments.empty()) {
        lines.push_back(stdin_line(request(kTurnId, "thread/compact/start", thread_request_params(thread))));
        return lines;
    }
    turn(turn::text_with_attachments(input.text, input.attachments));
    return lines;
}

std::string pause_goal(std::string_view thread_id) {
    return request(kGoalSetId, "thread/goal/set", {{"status", "paused"}, {"threadId", std::string(thread_id)}});
}

std::string goal_reply_text(std::string_view message_text, const json::Value& result) {
    using Kind = turn::GoalCommand::Kind;
    const auto command = turn::parse_goal_command(message_text);
    const Kind kind = command ? command->kind : Kind::Show;
    const auto member = [&](std::string_view name) -> const json::Value* {
        if (!result.is_object()) return nullptr;
        auto it = result.find(name);
        return it == result.end() ? nullptr : &*it;
    };
    if (kind == Kind::Clear) {
        const json::Value* cleared = member("cleared");
        return cleared && cleared->is_boolean() && cleared->get<bool>() ? "Goal cleared." : "No goal to clear.";
    }
    if (kind == Kind::Pause) return "Goal paused. Send /goal resume to continue.";
    const json::Value* goal = member("goal");
    if (auto read = goal ? goal_from_json(*goal) : std::nullopt) return "Goal: " + read->objective;
    return "No goal is set.";
}

std::optional<types::Goal> goal_from_json(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto member = [&](std::string_view name) -> const json::Value* {
        auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
    const auto count = [&](std::string_view name) -> std::optional<std::uint64_t> {
        const json::Value* v = member(name);
        if (v == nullptr || !v->is_number_integer()) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        const auto n = v->get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    };
    const json::Value* status = member("status");
    if (status == nullptr) return std::nullopt;
    auto read_status = json::from_value<types::GoalStatus>(*status);
    if (!read_status) return std::nullopt;
    const json::Value* objective = member("objective");
    if (objective == nullptr || !objective->is_string()) return std::nullopt;

    // Codex writes seconds; a value this large is already milliseconds.
    constexpr std::uint64_t kMillisFrom = 1'000'000'000'000;
    std::uint64_t started = count("createdAt").value_or(0);
    if (started < kMillisFrom) started *= 1000;
    return types::Goal{.objective = objective->get<std::string>(),
                       .status = *read_status,
                       .startedAt = started,
                       .checks = 0,
                       .tokensUsed = count("tokensUsed"),
                       .tokenBudget = count("tokenBudget"),
                       .timeUsedSeconds = count("timeUsedSeconds")};
}

}  // namespace morvellan_server::provider::codex::input
