#include "provider/turn/kinds.h"

#include <cstdint>
#include <vector>

#include "json/value.h"
#include "provider/antigravity/antigravity.h"
#include "provider/api/turn/turn.h"
#include "provider/claude/input/input.h"
#include "provider/claude/launch/error_hint.h"
#include "provider/claude/launch/launch.h"
#include "provider/claude/parse/stream.h"
#include "provider/codex/codex.h"
#include "provider/codex/input.h"
#include "provider/codex/parse.h"
#include "provider/hooks/codex.h"
#include "provider/hooks/system_prompt.h"
#include "provider/mcp/clis/clis.h"
#include "provider/opencode/config.h"
#include "provider/opencode/opencode.h"
#include "provider/opencode/serve.h"
#include "provider/opencode/version.h"
#include "provider/probe/locator.h"
#include "provider/turn/first_input.h"
#include "provider/turn/message_text.h"
#include "provider/turn/permission_hook.h"
#include "system/host/shells.h"
#include "system/process/command.h"
#include "types/agent_hook.h"

namespace morvellan_server::provider::turn {
namespace {

using types::AccessMode;
using types::AgentKind;
using types::PermissionKind;
using Args = std::vector<std::string>;
using Goal = GoalCommand::Kind;
using Form = TitleCli::Form;

// Kinds without a title CLI of their own ask Claude Code, then Codex.
const std::vector<TitleCli> kTitleClis{{AgentKind::Claude, Form::Print, false}, {AgentKind::Codex, Form::Exec, false}};

void append(Args& to, Args more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

bool bridge_form() { return opencode::cli_version() >= 2; }
bool bridge_form(const LaunchInput& input) { return opencode::launch_major(input) >= 2; }

Result<Args> claude_args(const LaunchInput& input) {
    Args args = MV_TRY(claude::input::process_args({.session_id = input.session_id,
                                                    .model = input.model,
                                                    .effort = input.effort,
                                                    .access_mode = input.access_mode,
                                                    .plan_mode = input.plan_mode}));
    append(args, mcp::clis::mcp_launch_args(AgentKind::Claude, input.cwd, input.chat_id));
    return args;
}

Result<Args> codex_args(const LaunchInput& input) {
    Args args{"app-server", "-c", "tools.update_plan.enabled=true", "-c",
              "features.default_mode_request_user_input=true"};
    append(args, mcp::clis::mcp_launch_args(AgentKind::Codex, input.cwd, input.chat_id));
    append(args, hooks::codex_hook_args(input.hooks, input.cwd));
    append(args, codex::input::app_server_args(input));
    append(args, codex::input::config_override_args(input));
    return args;
}

// The system prompt and plugin folder, the permission-hook settings and the custom agents, in
// the order Claude Code reads them.
Result<Args> claude_more_args(const LaunchInput& input, const settings::Settings& settings) {
    Args args = claude::launch::prompt_and_hooks_args(settings, input.hooks);
    append(args, claude::launch::settings_args());
    append(args, claude::launch::agents_args(input.agents, input.cwd));
    return args;
}

Result<EnvPairs> antigravity_env(const LaunchInput& input) {
    EnvPairs env;
    if (auto pair = MV_TRY(hooks::system_prompt_env(input.system_prompt))) env.push_back(std::move(*pair));
    return env;
}

std::optional<std::string> claude_steer(const SteerRequest& request) {
    std::vector<claude::input::Image> images;
    images.reserve(request.images.size());
    for (const auto& image : request.images) images.push_back({image.data, image.mediaType});
    return claude::input::user_message(text_with_attachments(request.text, request.attachments), images, "now");
}

std::optional<std::string> codex_steer(const SteerRequest& request) {
    if (!request.agent_thread_id || !request.agent_turn_id) return std::nullopt;
    return codex::input::steer_turn(*request.agent_thread_id, *request.agent_turn_id,
                                    text_with_attachments(request.text, request.attachments), request.attachments);
}

std::optional<std::string> opencode_steer(const SteerRequest& request) {
    if (!bridge_form()) return std::nullopt;
    return opencode::serve::send_steer(text_with_attachments(request.text, request.attachments), request.attachments);
}

KindEntry claude_entry() {
    return {
        .launch_args = claude_args,
        .more_args = claude_more_args,
        .first_input = claude_first_input,
        .send_input = claude_steer,
        .parse_line =
            [](const json::Value& line, const ParseContext& context, std::string_view reply) {
                return claude::parse::parse_line(line, context.project_folder, reply);
            },
        .interrupt = [](const LiveTurn&) -> std::optional<std::string> { return claude::input::interrupt_request(); },
        .approval_answer = [](const json::Value& reply_key, ApprovalDecision decision,
                              const types::Answers& answers) -> std::optional<std::string> {
            return claude::input::permission_response(
                reply_key,
                decision == ApprovalDecision::Allow ? claude::input::Decision::Allow : claude::input::Decision::Deny,
                answers);
        },
    };
}

KindEntry codex_entry() {
    return {
        .launch_args = codex_args,
        .first_input = codex::input::start_session,
        .send_input = codex_steer,
        .parse_line = codex::parse::parse_line,
        .interrupt = [](const LiveTurn& live) -> std::optional<std::string> {
            if (!live.session_id || !live.agent_turn_id) return std::nullopt;
            return codex::input::interrupt_turn(*live.session_id, *live.agent_turn_id);
        },
        .pause_goal = [](const LiveTurn& live) -> std::optional<std::string> {
            if (!live.session_id) return std::nullopt;
            return codex::input::pause_goal(*live.session_id);
        },
        .approval_answer = [](const json::Value& reply_key, ApprovalDecision decision,
                              const types::Answers& answers) -> std::optional<std::string> {
            return codex::input::answer_request(reply_key, decision == ApprovalDecision::Allow, answers);
        },
    };
}

KindEntry antigravity_entry() {
    return {
        .launch_args = [](const LaunchInput& input) { return antigravity::launch_args(input); },
        .launch_env = antigravity_env,
        .send_input = [](const SteerRequest&) -> std::optional<std::string> { return std::nullopt; },
        .parse_line = antigravity::parse_line,
        // Its CLI asks only through the permission hook; a request of its own gets the empty line.
        .approval_answer = [](const json::Value&, ApprovalDecision,
                              const types::Answers&) -> std::optional<std::string> { return std::string(); },
    };
}

KindEntry opencode_entry() {
    return {
        .launch_args = opencode::launch_args,
        .launch_env = [](const LaunchInput& input) { return opencode::config::opencode_launch_env(input); },
        .first_input = [](const LaunchInput& input) -> Args {
            if (!bridge_form(input)) return {};
            return {opencode::serve::start_turn(input)};
        },
        .cli_major = opencode::cli_version,
        .send_input = opencode_steer,
        .parse_line = opencode::parse_line,
        // The run form cannot be asked anything: no request of its own comes to be answered.
        .approval_answer = [](const json::Value& reply_key, ApprovalDecision decision,
                              const types::Answers& answers) -> std::optional<std::string> {
            if (!bridge_form()) return std::string();
            return opencode::serve::answer_request(reply_key, decision == ApprovalDecision::Allow, answers);
        },
    };
}

KindEntry api_entry() {
    return {
        .launch_args = [](const LaunchInput&) -> Result<Args> { return api::turn::bridge_args(); },
        .first_input = [](const LaunchInput& input) -> Args { return {api::turn::start_turn(input)}; },
        .send_input = [](const SteerRequest& request) -> std::optional<std::string> {
            return api::turn::send_input(text_with_attachments(request.text, request.attachments), request.images);
        },
        .parse_line = api::turn::parse_line,
        .compact_window = [](const LiveTurn&, std::uint64_t tokens) -> std::optional<std::string> {
            return api::turn::set_compact_window(tokens);
        },
        .approval_answer = [](const json::Value& reply_key, ApprovalDecision decision,
                              const types::Answers& answers) -> std::optional<std::string> {
            return api::turn::answer_request(reply_key, decision == ApprovalDecision::Allow, answers);
        },
        .redact = api::turn::redact,
    };
}

std::optional<std::string_view> text_member(const json::Value& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// Folders are allowed inside the project in every mode below full access, edits too when edits are.
AutoAllow claude_auto_allow(AccessMode mode, std::optional<PermissionKind> what) {
    if (mode == AccessMode::FullAccess) return AutoAllow::Allow;  // unnamed ones still pass the deny rules
    if (!what) return AutoAllow::Ask;
    const bool edit = *what == PermissionKind::Edit && mode == AccessMode::AutoAcceptEdits;
    return edit || *what == PermissionKind::Folder ? AutoAllow::AllowInsideProject : AutoAllow::Ask;
}

AutoAllow opencode_auto_allow(AccessMode mode, std::optional<PermissionKind> what) {
    if (!what) return AutoAllow::Ask;
    bool allowed = false;
    switch (mode) {
        case AccessMode::FullAccess: allowed = true; break;
        case AccessMode::AutoAcceptEdits:
            allowed = *what != PermissionKind::Command && *what != PermissionKind::Folder;
            break;
        case AccessMode::Supervised: allowed = *what == PermissionKind::Web || *what == PermissionKind::Mcp; break;
        case AccessMode::Auto: allowed = *what != PermissionKind::Folder; break;
    }
    return allowed ? AutoAllow::Allow : AutoAllow::Ask;
}

std::optional<std::string> claude_goal_refusal(Goal command) {
    if (command != Goal::Pause && command != Goal::Resume) return std::nullopt;
    return "Claude has no /goal " + std::string(command == Goal::Pause ? "pause" : "resume") +
           ". Send a message to carry on with the goal, or /goal clear to drop it.";
}

std::optional<std::string> antigravity_goal_refusal(Goal command) {
    if (!probe::antigravity_path()) return std::string(kGoalNeedsAntigravity);
    if (command != Goal::Set) return std::string(kAntigravityGoalSetOnly);
    return std::nullopt;
}

EnvPairs claude_extra_env(const LaunchInput& input) {
    EnvPairs env;
    // Only a Windows shell path ends so.
    if (auto shell = system::host::default_shell(); shell && shell->ends_with("bash.exe"))
        env.emplace_back("CLAUDE_CODE_GIT_BASH_PATH", *shell);
    // Claude's own variables, and the login shell's environment for the commands it runs.
    for (auto& pair : claude::launch::launch_env(input.compact_window)) env.push_back(std::move(pair));
    return env;
}

// The events the application runs around every turn, whatever the agent.
std::vector<types::HookEvent> with_turn_events(std::vector<types::HookEvent> session_events) {
    using types::HookEvent;
    for (HookEvent event : {HookEvent::UserPromptSubmit, HookEvent::Stop, HookEvent::Interrupt, HookEvent::SessionEnd})
        session_events.push_back(event);
    return session_events;
}

const std::vector<types::HookEvent>& every_hook_event() {
    using types::HookEvent;
    static const std::vector<HookEvent> events = with_turn_events(
        {HookEvent::SessionStart, HookEvent::PreToolUse, HookEvent::PermissionRequest, HookEvent::PostToolUse,
         HookEvent::PreCompact, HookEvent::PostCompact, HookEvent::SubagentStart, HookEvent::SubagentStop});
    return events;
}

KindTraits claude_traits() {
    return {
        .opens_subagent_chats = true,
        .subagent_member = "parent_tool_use_id",
        .stop_subagent_line = claude::input::stop_task_request,
        .background_subagent_line = claude::input::background_tasks_request,
        .session_start =
            [](const json::Value& line) {
                return text_member(line, "type") == "system" && text_member(line, "subtype") == "init";
            },
        .auto_allow = claude_auto_allow,
        .finishes_idle = true,
        .steering_continues = true,
        .interrupt_end = InterruptEnd::FinishIdle,
        .goal_rule = GoalRule::Session,
        .goal_stop_text = "/goal clear",
        .reports_goal_cleared = true,
        .error_hint = claude::launch::error_hint,
        .goal_refusal = claude_goal_refusal,
        .skills_folder = "claude",
        .skill_invocation = skills::Invocation::PluginCommand,
        .lists_agents = true,
        .permission_hook = own_permission_hook(AgentKind::Claude),
        .extra_env = claude_extra_env,
        .hook_events = every_hook_event(),
        .title_clis = {{AgentKind::Claude, Form::Print, false}},
    };
}

KindTraits codex_traits() {
    return {
        .whole_messages = true,
        .opens_subagent_chats = true,
        .background_call = codex::parse::background_task_of,
        // A notification (no id) names its thread in params.threadId.
        .line_thread = [](const json::Value& line) -> std::optional<std::string_view> {
            if (!line.is_object() || line.contains("id")) return std::nullopt;
            auto params = line.find("params");
            if (params == line.end()) return std::nullopt;
            return text_member(*params, "threadId");
        },
        .ends_at_turn_finished = true,
        .interrupt_end = InterruptEnd::CloseInput,
        .interrupt_needs_ids = true,
        .goal_holds_input = true,
        .goal_stop_text = "/goal clear",
        .reports_goal_cleared = true,
        .session_opens_last = true,
        .system_prompt = SystemPrompt::Guidance,
        .skills_folder = "codex",
        .skill_invocation = skills::Invocation::DollarWord,
        .lists_agents = true,
        .permission_hook = own_permission_hook(AgentKind::Codex),
        .hook_events = every_hook_event(),
        .title_clis = {{AgentKind::Codex, Form::Exec, true}},
    };
}

KindTraits antigravity_traits() {
    return {
        .goal_rule = GoalRule::FinalStatus,
        .goal_refusal = antigravity_goal_refusal,
        .compacts_by_message = true,
        .system_prompt = SystemPrompt::CustomPrompt,
        .permission_hook = own_permission_hook(AgentKind::Antigravity),
        .hook_events = with_turn_events(
            {types::HookEvent::SessionStart, types::HookEvent::PreToolUse, types::HookEvent::PostToolUse}),
        .title_clis = kTitleClis,
    };
}

KindTraits opencode_traits() {
    return {
        .auto_allow = opencode_auto_allow,
        .session_lost_at_end =
            [](std::string_view error_tail, bool any_line_parsed, const LaunchInput& launch) {
                return !bridge_form(launch) && opencode::session_lost_at_end(error_tail, any_line_parsed, launch);
            },
        .goal_refusal = [](Goal) -> std::optional<std::string> { return std::string(kOpenCodeNoGoal); },
        .system_prompt = SystemPrompt::CustomPrompt,
        .skills_folder = "opencode",
        .lists_agents = true,
        .hook_events = with_turn_events({}),
        .title_clis = kTitleClis,
    };
}

KindTraits api_traits() {
    return {
        .goal_refusal = [](Goal) -> std::optional<std::string> { return std::string(kApiNoGoal); },
        .system_prompt = SystemPrompt::GuidanceAndSkills,
        .hook_events = with_turn_events({types::HookEvent::PreToolUse, types::HookEvent::PostToolUse}),
        .title_by_model_service = true,
        .built_in = true,
        .session_files = true,
    };
}

}  // namespace

KindEntry kind_entry(AgentKind kind) {
    KindEntry entry;
    switch (kind) {
        case AgentKind::Claude: entry = claude_entry(); break;
        case AgentKind::Codex: entry = codex_entry(); break;
        case AgentKind::Antigravity: entry = antigravity_entry(); break;
        case AgentKind::OpenCode: entry = opencode_entry(); break;
        case AgentKind::Api: entry = api_entry(); break;
    }
    entry.program = [kind] { return probe::agent_command(kind); };
    entry.traits = kind_traits(kind);
    return entry;
}

KindTraits kind_traits(AgentKind kind) {
    switch (kind) {
        case AgentKind::Claude: return claude_traits();
        case AgentKind::Codex: return codex_traits();
        case AgentKind::Antigravity: return antigravity_traits();
        case AgentKind::OpenCode: return opencode_traits();
        case AgentKind::Api: return api_traits();
    }
    return {};
}

void install_kinds() {
    for (std::size_t i = 0; i < kKindCount; ++i)
        install(static_cast<AgentKind>(i), kind_entry(static_cast<AgentKind>(i)));
}

}  // namespace morvellan_server::provider::turn
