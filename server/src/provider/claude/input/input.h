// The lines written to a running Claude Code process's standard input: messages, control requests
// and answers to its permission requests. Each is one compact JSON object, members in byte order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "result.h"
#include "types/access_mode.h"
#include "types/approval.h"

namespace morvellan_server::provider::claude::input {

// What the base arguments read of a turn.
struct LaunchSetup {
    std::optional<std::string> session_id;  // the session to resume
    std::optional<std::string> model;
    std::optional<std::string> effort;
    types::AccessMode access_mode = types::AccessMode::Supervised;
    bool plan_mode = false;  // wins over the access mode
};

// Whether the text may name a Claude Code session: not empty, only letters, digits, "-" and "_",
// and no leading "-". Such an id is safe as an argument ("--resume" takes an optional value, so
// one starting with "-" would be read as an option) and as a file name.
bool is_session_id(std::string_view id);

// The base arguments of a Claude Code process, in their fixed order. An id that fails
// is_session_id fails the start instead of being passed to "--resume".
Result<std::vector<std::string>> process_args(const LaunchSetup& setup);

struct Image {
    std::string base64;
    std::string mediaType;  // "image/png"
};

// The text block, then one image block per image. `priority` "now" joins the running turn.
std::string user_message(std::string_view text, const std::vector<Image>& images,
                         std::optional<std::string_view> priority = std::nullopt);

// Each with a new request id.
std::string interrupt_request();
std::string stop_task_request(std::string_view task_id);

// With the caller's request id, whose answer it waits for.
std::string background_tasks_request(std::string_view tool_use_id, std::string_view request_id);

enum class Decision : std::uint8_t { Allow, Deny };

// Answers a permission request by its reply key {input, request_id}. Allow echoes the input with the
// answers (labels joined by ", ") set as its `answers`; deny ignores the answers. Answers for an input
// that is neither an object nor null are dropped and the input is sent unchanged.
std::string permission_response(const json::Value& reply_key, Decision decision, const types::Answers& answers);

}  // namespace morvellan_server::provider::claude::input
