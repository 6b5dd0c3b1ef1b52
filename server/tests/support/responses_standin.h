// A stand-in for a Responses model service on 127.0.0.1, as Codex speaks to it: POST /v1/responses
// (Bearer) answered as a stream (SSE: response.created, response.output_item.added/.done,
// response.output_text.delta, response.reasoning_summary_text.delta, response.completed with
// usage 100 input, 30 of them cached, 7 output, 107 in all). Markers in the last user text pick
// the answer; once the request carries a call's output after that text, the answer is "Done.":
//   "RUN: <command>" (to the end of its line)  an exec_command call with {cmd}
//   "PATCH: <path>" (to the end of its line)   an apply_patch heredoc in exec_command adding that
//                                              file with the line "patched"
//   "PLAN"                                     an update_plan call with three steps
//   "ASK"                                      a request_user_input call (namespace message_user)
//                                              asking "color": Red or Blue
//   "SPAWN: <task>" (to the end of its line)   a spawn_agent call (namespace multi_agent_v1)
//   "PROPOSE"                                  an answer holding a <proposed_plan> block
//   "THINK"                                    a reasoning summary before the answer
//   "FAIL"                                     HTTP 500
//   "SLOW"                                     the answer one word every 300 ms
//   anything else                              "Hello from the stand-in."
// A subagent's request holds only its task, so it gets the plain answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvellan_test {

class ResponsesStandin {
public:
    // Listens at once on a free port; stops when destroyed.
    ResponsesStandin();
    ~ResponsesStandin();
    ResponsesStandin(const ResponsesStandin&) = delete;
    ResponsesStandin& operator=(const ResponsesStandin&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

    // A Codex config.toml naming this service as the provider, its key read from `env_key`, one
    // retry at most.
    std::string codex_config(std::string_view model, std::string_view env_key) const;

    // Headers every later answer carries, beside its own (Codex reads its rate limits from some).
    void set_answer_headers(std::vector<std::pair<std::string, std::string>> headers);

    struct Seen {
        std::string authorization;
        std::string body;       // the request as sent
        std::string user_text;  // the last user text
    };
    // Every request so far.
    std::vector<Seen> seen() const;
    // Waits until at least `count` requests came; how many there are at the last look.
    std::size_t wait_seen(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvellan_test
