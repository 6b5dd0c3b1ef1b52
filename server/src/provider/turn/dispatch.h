// The hand-over to the agent layer: per agent kind, one description that knows the kind's program,
// launch, input lines, parser and secrets, and the rules the turn code follows for it. The turn
// code calls only the operations below and reads the kind's traits; an empty operation answers
// none (or the kind's "… is not installed" for the program). The kinds' own modules fill their
// descriptions at start-up; tests install their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value_fwd.h"
#include "provider/api/image_in.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/message_text.h"
#include "provider/turn/parse_context.h"
#include "result.h"
#include "settings/settings.h"
#include "skills/mention.h"
#include "system/process/command.h"
#include "types/access_mode.h"
#include "types/agent_hook.h"
#include "types/agent_kind.h"
#include "types/approval.h"
#include "types/attachment.h"
#include "types/background_task.h"
#include "types/permission_ref.h"
#include "types/tool_call.h"

namespace morvellan_server::provider::turn {

// A further message for the live process.
struct SteerRequest {
    std::string text;
    std::vector<types::Attachment> attachments;
    std::vector<api::ImageIn> images;
    std::optional<std::string> agent_thread_id;  // codex
    std::optional<std::string> agent_turn_id;    // codex
};

// The agent's own ids of the running turn (codex needs both to interrupt).
struct LiveTurn {
    std::optional<std::string> session_id;
    std::optional<std::string> agent_turn_id;
};

enum class ApprovalDecision : std::uint8_t { Allow, Deny };

// The kind's parser: an output line, parsed as JSON, the turn it belongs to and the reply it
// writes into.
using LineParser = std::function<std::vector<parsed::ParsedEvent>(const json::Value& line, const ParseContext& context,
                                                                  std::string_view reply_id)>;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How a turn the person interrupted ends once the agent reports it finished.
enum class InterruptEnd : std::uint8_t {
    KillTree,    // the process tree is killed
    CloseInput,  // the agent's standard input is closed and the process ends by itself
    FinishIdle,  // the replies finish as interrupted and the process stays idle (without a live goal)
};

// Where a chat's goal lives, which decides its status when the agent's output ends.
enum class GoalRule : std::uint8_t {
    Pause,        // an active goal is paused
    FinalStatus,  // an active goal is complete when the turn is, else paused
    // In the agent's session: a paused goal is still the agent's (checked, settled, shown again
    // when a turn starts), and the verdict is read from the session's transcript.
    Session,
};

// What the chat's access mode does to a permission request the agent asks about.
enum class AutoAllow : std::uint8_t { Ask, Allow, AllowInsideProject };

// One event of an output line with the chat's access mode's answer to it; Ask for every event but
// an approval request without questions.
struct AnsweredEvent {
    parsed::ParsedEvent event;
    AutoAllow access = AutoAllow::Ask;
};

// What the chat's launch input carries as its system prompt.
enum class SystemPrompt : std::uint8_t {
    None,
    Guidance,           // the agent guidance of the settings
    CustomPrompt,       // the custom system prompt of the settings
    GuidanceAndSkills,  // the guidance, then the enabled skills' list
};

// Whether the kind's CLI runs this program's permission hook before its tool calls, the shape of
// the call it hands over and the reply it reads.
enum class PermissionHook : std::uint8_t {
    None,
    // Claude Code's tool_name and tool_input; nothing to allow, a hookSpecificOutput to refuse.
    ClaudeTools,
    // Codex's tool_name and tool_input (apply_patch, Bash, MCP tools); the same reply.
    CodexTools,
    // The Antigravity CLI's toolCall; {"decision": ...} either way.
    Decision,
};

// A CLI asked for a new chat's title, and how: "-p" with a JSON schema (Claude Code's form) or
// "exec" with an output schema and file (Codex's form).
struct TitleCli {
    enum class Form : std::uint8_t { Print, Exec };
    types::AgentKind cli{};
    Form form = Form::Print;
    bool with_model = false;  // the chat's model is passed on
};

// The rules the turn code and the chat operations follow for a kind. Values, or functions of what
// the agent layer knows; an empty function means the kind has no such thing.
struct KindTraits {
    // Reading the output.
    bool whole_messages = false;        // every text is a whole message, so a further one is a new paragraph
    bool opens_subagent_chats = false;  // a top-level tool call may open a subagent chat
    // The line member naming the tool call of a subagent's line (the parent still parses the line).
    std::optional<std::string> subagent_member;
    // The input line that stops one of the agent's subagents by its task id; none where a subagent
    // cannot be stopped on its own.
    std::function<std::string(std::string_view task_id)> stop_subagent_line;
    // The input line asking the agent to move a subagent's tool call to the background, with the
    // request id its answer carries; none where the agent has no such request.
    std::function<std::string(std::string_view tool_id, std::string_view request_id)> background_subagent_line;
    // A call that stays open past the turn is shown as this background task, and ends with its call.
    std::function<std::optional<types::BackgroundTask>(const types::ToolCall&)> background_call;
    // The line with which the agent begins another turn in the same process; with it, output between
    // turns while steering waits begins the next reply too.
    std::function<bool(const json::Value& line)> session_start;
    // The agent thread a notification line belongs to; a line of another thread than the session's
    // is not the chat's.
    std::function<std::optional<std::string_view>(const json::Value& line)> line_thread;
    // None of a permission kind: the request names no target. Empty: only full access allows, and
    // only targeted requests.
    std::function<AutoAllow(types::AccessMode, std::optional<types::PermissionKind>)> auto_allow;

    // Turn ends and stops.
    bool finishes_idle = false;  // a turn that went well finishes at once, the process staying idle
    // The agent's report that its turn finished ends the turn when its input closes then: the
    // process closes afterwards on its own, its later output is dropped, and the chat's next turn
    // starts once it is gone.
    bool ends_at_turn_finished = false;
    bool steering_continues = false;  // messages written while the turn ran go on in the same turn
    InterruptEnd interrupt_end = InterruptEnd::KillTree;
    bool interrupt_needs_ids = false;  // an interrupt needs the agent's session and turn ids
    GoalRule goal_rule = GoalRule::Pause;
    bool goal_holds_input = false;  // an active goal keeps the agent's input open after a turn
    std::string goal_stop_text = "Stop the current goal.";
    // The agent reports back a goal that goal_stop_text cleared in its session.
    bool reports_goal_cleared = false;
    // The error text with what the person can do about it.
    std::function<std::string(std::string text)> error_hint;
    // At the end of the output: the agent's session is gone, told from the tail of its standard
    // error, whether any output line parsed, and what the process was launched with. The turn is
    // then rerun once in a new session, as when the parser reports the session lost.
    std::function<bool(std::string_view error_tail, bool any_line_parsed, const LaunchInput& launch)>
        session_lost_at_end;

    // Sending.
    // The kind's refusal of a /goal command; none when it may go on.
    std::function<std::optional<std::string>(GoalCommand::Kind)> goal_refusal;
    // A message is preceded by "/compact" once the context reached the compact window.
    bool compacts_by_message = false;

    // Launching.
    // The last first input line opens the agent's session, and its turn begins only with a line the
    // output's reader sends: a new process may start, and take the lines before that last one, while
    // the chat's last process still closes.
    bool session_opens_last = false;
    SystemPrompt system_prompt = SystemPrompt::None;
    // The launch folder whose skills copy it is given (Claude Code takes it as its plugin folder).
    std::optional<std::string> skills_folder;
    skills::Invocation skill_invocation = skills::Invocation::ReadFile;  // how a "$name" message reaches it
    bool lists_agents = false;  // the custom agents are listed in its launch input
    PermissionHook permission_hook = PermissionHook::None;
    // Variables set after SHELL and before the kind's launch environment.
    std::function<EnvPairs(const LaunchInput&)> extra_env;
    // The events whose plugin hooks its chats run: the turn's own, and those its session reports.
    std::vector<types::HookEvent> hook_events;

    // Outside the turn.
    // Who writes a new chat's title: the kind's own model service, else the first of these CLIs
    // that answers.
    bool title_by_model_service = false;
    std::vector<TitleCli> title_clis;
    bool built_in = false;       // runs inside this application: no CLI of its own
    bool session_files = false;  // its sessions are files of this application, removed with the chat
};

struct KindEntry {
    std::function<Result<system::process::Command>()> program;
    // Fails the start when a text cannot be handed over (too long for one argument, a bad id).
    std::function<Result<std::vector<std::string>>(const LaunchInput&)> launch_args;
    // Appended after launch_args: what the kind is started with from the settings (its system
    // prompt, plugin folder, custom agents).
    std::function<Result<std::vector<std::string>>(const LaunchInput&, const settings::Settings&)> more_args;
    std::function<Result<EnvPairs>(const LaunchInput&)> launch_env;
    std::function<std::vector<std::string>(const LaunchInput&)> first_input;
    // The version read into LaunchInput::cli_major before anything else of the launch.
    std::function<std::uint32_t()> cli_major;
    std::function<std::optional<std::string>(const SteerRequest&)> send_input;
    LineParser parse_line;
    std::function<std::optional<std::string>(const LiveTurn&)> interrupt;
    std::function<std::optional<std::string>(const LiveTurn&)> pause_goal;
    std::function<std::optional<std::string>(const LiveTurn&, std::uint64_t tokens)> compact_window;
    std::function<std::optional<std::string>(const json::Value& reply_key, ApprovalDecision, const types::Answers&)>
        approval_answer;
    // The form of a line for the logs when it carries a secret; none for a plain line.
    std::function<std::optional<std::string>(std::string_view line)> redact;
    // A stand-in without traits follows its kind's own.
    std::optional<KindTraits> traits;
};

// How many kinds there are: Api is the enum's last.
inline constexpr std::size_t kKindCount = static_cast<std::size_t>(types::AgentKind::Api) + 1;

// Replaces the kind's entry; any thread may call the operations meanwhile.
void install(types::AgentKind kind, KindEntry entry);
// A copy of the kind's entry, its traits filled.
KindEntry entry(types::AgentKind kind);
// The installed entry's traits; before any install, the kind's own.
std::shared_ptr<const KindTraits> traits(types::AgentKind kind);

Result<system::process::Command> program(types::AgentKind kind);
Result<std::vector<std::string>> launch_args(types::AgentKind kind, const LaunchInput& input);
// The arguments that follow launch_args.
Result<std::vector<std::string>> more_args(types::AgentKind kind, const LaunchInput& input,
                                           const settings::Settings& settings);
Result<EnvPairs> launch_env(types::AgentKind kind, const LaunchInput& input);
std::vector<std::string> first_input(types::AgentKind kind, const LaunchInput& input);
// 0 for a kind whose form does not follow its CLI's version.
std::uint32_t cli_major(types::AgentKind kind);
std::optional<std::string> send_input(types::AgentKind kind, const SteerRequest& request);
// The line through the kind's parser and each event through apply_access_mode, the kind's
// access-mode rule (as auto_allow answers for the context's mode and a request's permission
// kind), both of the one description installed when the line came in: a line crosses into the
// agent layer once. An empty entry's parser yields nothing for every line.
std::vector<AnsweredEvent> parse_answered_line(types::AgentKind kind, const json::Value& line,
                                               const ParseContext& context, std::string_view reply_id);
std::optional<std::string> interrupt_line(types::AgentKind kind, const LiveTurn& live);
std::optional<std::string> pause_goal_line(types::AgentKind kind, const LiveTurn& live);
std::optional<std::string> compact_window_line(types::AgentKind kind, const LiveTurn& live, std::uint64_t tokens);
std::optional<std::string> approval_answer(types::AgentKind kind, const json::Value& reply_key,
                                           ApprovalDecision decision, const types::Answers& answers);
std::optional<std::string> redact_line(types::AgentKind kind, std::string_view line);
// Every kind's skills_folder, each once, in the order of the kinds.
std::vector<std::string> skills_folders();
// The access mode's answer to a request; the rule of the kind's traits.
AutoAllow auto_allow(types::AgentKind kind, types::AccessMode mode, std::optional<types::PermissionKind> what);
// The text with the kind's hint; unchanged for a kind without one.
std::string error_hint(types::AgentKind kind, std::string text);

// A redaction for JSON lines: every member (at any depth) whose name is listed has its value
// replaced by "[redacted]"; none when the line is no JSON or holds no such member.
std::optional<std::string> redact_members(std::string_view line, const std::vector<std::string>& names);

}  // namespace morvellan_server::provider::turn
