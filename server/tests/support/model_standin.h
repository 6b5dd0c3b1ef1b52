// A stand-in for the model service on 127.0.0.1: POST /v1/messages answered in the service's own
// streamed form (SSE: message_start, content_block_start/_delta/_stop, message_delta,
// message_stop), the reply picked by markers in the last user text:
//   "BASH: <command>" (to the end of its line)  a Bash tool call, then "Result: <tool output>"
//   "WRITE: <absolute path>" (to the end of its line)  a Write tool call putting "Written by the
//                                               stand-in.\n" there, then "Result: <tool output>"
//   "TOOL: <name> <json>" (to the end of its line)  a call of that tool with that input, then
//                                               "Result: <tool output>"
//   "TITLE: <text>" (to the end of its line)  a StructuredOutput call with {"title": text}, then "Done."
//   "SLOW"                                      text that comes one word every 300 ms
//   "ERROR <status>"                            that HTTP status with an error body
//   "HOLD"                                      no answer until the stand-in stops (any request)
//   a goal check of a condition holding "MET"   the verdict that it is met
//   anything else                               "Hello from the stand-in."
// Requests without tools (titles, summaries) get a short text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvellan_test {

class ModelStandin {
public:
    // Listens at once on a free port; stops when destroyed.
    ModelStandin();
    ~ModelStandin();
    ModelStandin(const ModelStandin&) = delete;
    ModelStandin& operator=(const ModelStandin&) = delete;

    int port() const;
    std::string base_url() const;

    struct Seen {
        std::string system;     // the system prompt's texts, joined
        std::string user_text;  // the last user text
        std::string model;
        std::size_t messages = 0;  // how many messages the conversation holds
        bool stream = false;
    };
    // Every /v1/messages request so far.
    std::vector<Seen> seen() const;
    // Waits until at least `count` requests are held; how many are at the last look.
    std::size_t wait_held(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvellan_test
