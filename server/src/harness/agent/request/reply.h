// What one model request hands the turn loop: the whole reply, or a failure classed by what the
// loop can do about it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace morvellan_server::harness::agent::request {

struct ReplyToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the streamed fragments joined; meant to be JSON, not checked here
    bool operator==(const ReplyToolCall&) const = default;
};

struct ModelReply {
    std::string content;
    std::string reasoning;
    std::vector<ReplyToolCall> tool_calls;
    std::uint64_t usage_total = 0;       // prompt plus completion tokens of the usage report, 0 for none
    bool reasoning_content_key = false;  // a reasoning fragment came as `reasoning_content`
    bool cut_off = false;                // the reply stopped at the output limit
};

enum class RequestErrorKind {
    ContextOverflow,  // the conversation is too long for the model
    ImagesRefused,    // the model does not take the images it was sent
    Failed,
};

struct RequestError {
    RequestErrorKind kind = RequestErrorKind::Failed;
    std::string message;
};

using ReplyOrError = std::variant<ModelReply, RequestError>;

}  // namespace morvellan_server::harness::agent::request
