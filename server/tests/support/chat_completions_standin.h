// A stand-in for an OpenAI-compatible chat-completions service on 127.0.0.1 (a free port, the
// paths under a prefix "" or "/v1"):
//   GET  {prefix}/models            {"object":"list","data":[…]} of the models set (one by default)
//   GET  /api/v0/models/{id}        {"id":…,"loaded_context_length":N} (N set, 8192 by default)
//   POST {prefix}/chat/completions  streamed (`stream` true: text/event-stream, chunked, a
//                                   `data: <chunk>` and a blank line each, `data: [DONE]` last) or
//                                   whole, the reply picked by markers in the last user text:
//     "ERROR <status>" (a number)             that status with {"error":{"message","type","code"}}
//     "HOLD"                                  no answer until the stand-in stops
//     "REASON: <text>" (to the end of its line) that text as `reasoning_content` before the reply
//     "TOOL: <name> <arguments JSON>" (to the end of its line)  a tool call, finish "tool_calls"
//     anything else                           "Hello from the stand-in."
//   and, before any of that, 400 as services answer to a conversation in which an assistant's
//   tool call has no tool message right after it (a queued answer then waits for the next request).
// A test may instead queue answers per route; a queued answer is taken before the default. Faults
// are such answers: any status, headers (Retry-After, Location) and body; `filler` bytes past any
// cap; a stream's events as raw bytes (": keep-alive" comments, "event:" lines, CRLF, an error
// object mid-stream, no [DONE]) with gaps between them, a stall after some or a break-off without
// the final chunk; the head held back, or no answer at all.
// Every request is recorded; every wait of the stand-in (a held answer, a gap between chunks, a
// stall) ends when it stops, so it stops within a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace morvellan_test {

class ChatCompletionsStandin {
public:
    enum class Route : std::uint8_t { Models, ModelInfo, Chat };

    struct Seen {
        std::string method;
        std::string target;  // as it came: path and query
        // By name, ASCII case ignored when looked up with `header`.
        std::multimap<std::string, std::string> headers;
        std::string body;
        std::optional<std::string> header(std::string_view name) const;
        std::size_t header_count(std::string_view name) const;
    };

    // One answer. Whole unless `events` is set; `filler` bytes of "x" follow `body` (or the
    // events) without being held in memory; a streamed answer writes each event as one chunk.
    struct Answer {
        int status = 200;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::size_t filler = 0;
        std::optional<std::vector<std::string>> events;
        bool hold = false;                        // no answer at all until the stand-in stops
        std::chrono::milliseconds head_delay{0};  // the head only after this long
        std::chrono::milliseconds chunk_gap{0};   // between the events
        std::optional<std::size_t> stall_after;   // after this many events, nothing until the stop
        bool break_off = false;                   // the connection dropped after the last event
        // Taken only by a request that asks for a stream; whole requests (a title's) pass it by.
        bool streamed_only = false;
        // When set, the answer given is the one this makes from the request that took it, for a
        // reply that names what an earlier one brought back.
        std::function<Answer(const Seen&)> from_request;

        static Answer json(int status, const morvellan_server::json::Value& body);
        static Answer text(int status, std::string body, std::string content_type = "text/plain");
        static Answer stream(std::vector<std::string> events);
    };

    // Pieces of a stream: `data: <compact JSON>` and a blank line; the final `data: [DONE]`.
    static std::string data(const morvellan_server::json::Value& chunk);
    static std::string done();
    // A whole streamed reply of text pieces: the role delta, the pieces, finish "stop", a usage
    // chunk (prompt 20, 5 of them cached, completion 7), [DONE].
    static std::vector<std::string> text_stream(const std::vector<std::string>& pieces,
                                                std::string_view finish = "stop");
    // A streamed reply of tool-call deltas, each element of `deltas` as the one entry of a chunk's
    // `tool_calls` (as given: without `index`, sparse or huge indexes included), then finish
    // "tool_calls" and [DONE].
    static std::vector<std::string> tool_call_stream(const std::vector<morvellan_server::json::Value>& deltas);
    // The bytes cut into writes of `size` bytes, so that lines, and characters, end in another write.
    static std::vector<std::string> split_writes(std::string_view bytes, std::size_t size);
    // A whole (`stream` false) reply whose message content is `content`.
    static morvellan_server::json::Value whole_reply(const morvellan_server::json::Value& content);

    explicit ChatCompletionsStandin(std::string prefix = "/v1");
    ~ChatCompletionsStandin();
    ChatCompletionsStandin(const ChatCompletionsStandin&) = delete;
    ChatCompletionsStandin& operator=(const ChatCompletionsStandin&) = delete;

    int port() const;
    std::string origin() const;    // "http://127.0.0.1:<port>"
    std::string base_url() const;  // the origin and the prefix

    // The `data` entries of the default model list.
    void set_models(morvellan_server::json::Value data);
    void set_context_length(morvellan_server::json::Value length);
    void push(Route route, Answer answer);
    // Runs on the serving thread for each request after it was recorded, before it is answered.
    void on_request(std::function<void(const Seen&)> hook);

    std::vector<Seen> seen() const;
    // Waits until at least `count` requests came (or are held); the count at the last look.
    std::size_t wait_seen(std::size_t count, std::chrono::milliseconds limit) const;
    std::size_t wait_held(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace morvellan_test
