// The application's side of an OpenCode turn in the bridge form (major version 2 and above): the
// request, steer and reply lines written to the bridge helper's standard input, and the parser of
// the event lines it writes back. Every line is compact JSON with members in name order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/parse_context.h"
#include "types/approval.h"
#include "types/attachment.h"
#include "types/question.h"
#include "types/thread.h"

namespace morvellan_server::provider::opencode::serve {

inline constexpr std::string_view kReportedAnError = "OpenCode reported an error";

// A slash command found at the start of a message: its name and the text after it.
struct SlashCommand {
    std::string name;
    std::string text;
    bool operator==(const SlashCommand&) const = default;
};

// The command of a message without attachments: "/name" (no "/" inside) after trimming, then the
// rest after the first Unicode white space, its start trimmed.
std::optional<SlashCommand> slash_command(std::string_view message);

// The request line that starts a turn: agent, bin, command, compactWindow, effort, files (image
// paths), model, permissions (the fixed rule list), root, sessionId, systemPrompt, text.
std::string start_turn(const turn::LaunchInput& input);
// {"files": [image paths], "text": text, "type": "steer"}.
std::string send_steer(std::string_view text, const std::vector<types::Attachment>& attachments);
// The reply to a request whose handle parse_event made: a form's answer or cancel, the questions'
// answers or reject, else the permission's "once" or "reject".
std::string answer_request(const json::Value& handle, bool allowed, const types::Answers& answers);

// The events of one bridge line; none for an unknown type or a line lacking what its type needs.
// Paths are made relative to the context's project folder.
std::vector<parsed::ParsedEvent> parse_event(const json::Value& event, const turn::ParseContext& context,
                                             std::string_view reply_id);

// Helpers of the parser.
// The event's message, data.error.message, data.error.data.message or data.error, else the default.
std::string error_text(const json::Value& event);
std::string permission_title(std::string_view permission);
std::optional<parsed::Target> permission_call(std::string_view permission, const std::vector<std::string>& resources);
// The input's text `path`, else `filePath`.
std::optional<std::string> input_path(const json::Value& input);
// The path made project-relative, else the tool-input summary.
std::string input_summary(const json::Value& input, std::string_view root);
// The fields with a text key that are not hidden, in order.
std::vector<const json::Value*> visible_form_fields(const json::Value& form);
types::Question question_from_opencode(const json::Value& question, std::size_t index);
types::Question question_from_form_field(const json::Value& field);
// {key, type}: the type as OpenCode gave it, null when absent.
json::Value form_field_entry(const json::Value& field);
std::optional<types::ProviderSlashCommand> slash_command_entry(const json::Value& command);

}  // namespace morvellan_server::provider::opencode::serve
