// Every line written to a Codex app-server: the opening lines, turns, steering, interrupts, answers
// to its requests, goals and compaction, and the arguments that hand it the custom agents. Each line
// is one compact JSON object with its members in name order; each kind of request has one fixed id.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/cli_info/records.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/launch_input.h"
#include "types/approval.h"
#include "types/attachment.h"
#include "types/goal.h"

namespace morvellan_server::provider::codex::input {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::codex::input";

// The fixed request ids; an answer is recognised by its id alone.
inline constexpr int kInitializeId = 1;
inline constexpr int kThreadId = 2;        // thread/start, thread/resume
inline constexpr int kTurnId = 3;          // turn/start, thread/compact/start
inline constexpr int kSteerId = 4;         // turn/steer
inline constexpr int kGoalCommandId = 10;  // goal commands answered in the chat
inline constexpr int kGoalSetId = 11;      // a new objective, and the pause before a stop
inline constexpr int kSkillRootsId = 12;   // skills/extraRoots/set
inline constexpr int kInterruptId = 13;    // turn/interrupt

// The developer instructions of the plan collaboration mode.
extern const std::string_view kPlanModeText;

// The longest agent name handed over; names are [A-Za-z0-9_-]{1,64}, since Codex splits its
// override keys at every "." and knows no quoting, and the name is also a file name.
inline constexpr std::size_t kMaxAgentName = 64;

// initialize (1), initialized, skills/extraRoots/set (12) with the skills folder or none, then
// thread/start or, with a session id, thread/resume (2): written together, without waiting.
std::vector<std::string> start_session(const turn::LaunchInput& input);

// The params of thread/start (no thread id) or thread/resume: cwd, and model and
// developerInstructions when the launch has them; threadId and excludeTurns true with an id.
json::Value thread_params(const turn::LaunchInput& input, std::optional<std::string_view> thread_id);

// Whether Codex can take the name as an agent name: [A-Za-z0-9_-]{1,64}.
bool valid_agent_name(std::string_view name);

// The models an agent file may name, read only when it is needed.
using ModelSource = std::function<std::vector<cli_info::CodexModel>()>;

// Four "-c" arguments per custom agent (its description, and its file written under the CLI's
// launch folder for the working folder) in list order. An agent whose name Codex cannot take, whose
// texts do not fit in one argument or whose file cannot be written is skipped with the warning
// "failed to hand Codex the agent {name}: {error}", the name written as a JSON string. Codex's
// model list is read, once, only when an agent names a model.
std::vector<std::string> app_server_args(const turn::LaunchInput& input);
// The same below the given launch folder of the CLI, with the models from `models`.
std::vector<std::string> app_server_args_in(const turn::LaunchInput& input, const std::filesystem::path& cli_launch_dir,
                                            const ModelSource& models);

// "-c" and "model_auto_compact_token_limit=<window>" when the window is set, else nothing.
std::vector<std::string> config_override_args(const turn::LaunchInput& input);

// The text item, at most one skill item for the first "$" word naming a skill of the folder
// (exactly, case included), then a localImage item per image attachment.
json::Value input_items(std::string_view text, const std::vector<types::Attachment>& attachments,
                        const std::optional<std::string>& skills_dir);

// turn/start (3) with the text (an empty text sends an empty input list), the access mode's
// approval and sandbox settings, the chat's model and effort, and the collaboration mode when a
// model is known: the chat's, else the fallback, else the one in Codex's config.toml.
std::string turn_start_request(const turn::LaunchInput& input, std::string_view thread_id, std::string_view text,
                               std::optional<std::string_view> fallback_model);

// turn/steer (4) for the running turn; its input never gets a skill item.
std::string steer_turn(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                       const std::vector<types::Attachment>& attachments);

// turn/interrupt (13) for the running turn.
std::string interrupt_turn(std::string_view thread_id, std::string_view turn_id);

// The reply to a server request, under the reference's "id" (null without one): the answers when
// the reference is a question (none when refused), else the decision accept or decline.
std::string answer_request(const json::Value& reference, bool allow, const types::Answers& answers);

// The lines for the message that starts the process's first turn once the thread is ready, each as
// a line for the agent's standard input: the goal requests of a /goal command, thread/compact/start
// (3) for "/compact" alone without attachments, else turn/start with the launch's prepared text
// and its attachment lines.
std::vector<parsed::ParsedEvent> message_requests(const turn::LaunchInput& input, std::string_view message_text,
                                                  std::string_view thread_id,
                                                  std::optional<std::string_view> fallback_model);

// thread/goal/set (11) pausing the thread's goal, written before the chat is stopped.
std::string pause_goal(std::string_view thread_id);

// The chat's reply to a goal command from its answer's "result".
std::string goal_reply_text(std::string_view message_text, const json::Value& result);

// A Codex goal object as a Goal (createdAt in seconds or milliseconds, checks 0); none without a
// known status or a text objective.
std::optional<types::Goal> goal_from_json(const json::Value& value);

}  // namespace morvellan_server::provider::codex::input
