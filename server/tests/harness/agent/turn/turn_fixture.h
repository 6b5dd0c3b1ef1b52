// A whole turn of the built-in agent in the test process: the application side of calls/app.h
// against the chat-completions stand-in, with the requests the stand-in saw and the saved session
// read back.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/agent/calls/app.h"
#include "harness/agent/turn/run_turn.h"
#include "json/value.h"
#include "support/chat_completions_standin.h"
#include "support/read_file.h"

namespace morvellan_test {

namespace ms = morvellan_server;

class TurnFixture {
public:
    using Standin = ChatCompletionsStandin;
    using Answer = Standin::Answer;

    TurnFixture() {
        auto& turn = app.turn;
        turn.request.baseUrl = standin.base_url();
        turn.request.model = "m";
        turn.request.provider = "Acme";
        turn.request.imagesOk = true;
        turn.request.text = "hello";
        turn.session_file = std::filesystem::path(turn.request.sessionsDir) / (turn.session_id + ".json");
        // Large enough that no test compacts unless it sets a compact window.
        standin.set_context_length(10'000'000);
    }

    // The session as an earlier turn left it.
    void continue_session(std::vector<ms::json::Value> conversation) {
        app.turn.request.sessionId = app.turn.session_id;
        app.turn.session_file_found = true;
        app.turn.conversation = std::move(conversation);
    }

    ms::Status run() { return ms::harness::agent::turn::run_turn(app.turn); }

    void push(Answer answer) { standin.push(Standin::Route::Chat, std::move(answer)); }
    void push_text(const std::string& text, std::string_view finish = "stop") {
        push(Answer::stream(Standin::text_stream({text}, finish)));
    }
    // One reply of tool calls, each {name, arguments}; the ids are "<prefix><index>".
    void push_calls(const std::vector<std::pair<std::string, std::string>>& calls, const std::string& prefix = "c") {
        std::vector<ms::json::Value> deltas;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            deltas.push_back({{"index", i},
                              {"id", prefix + std::to_string(i)},
                              {"type", "function"},
                              {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
        }
        push(Answer::stream(Standin::tool_call_stream(deltas)));
    }
    static Answer overflow() {
        return Answer::json(413, {{"error", {{"message", "prompt is too long for the model"}, {"type", "x"}}}});
    }

    // The bodies of the chat requests, in order.
    std::vector<ms::json::Value> chat_bodies() const {
        std::vector<ms::json::Value> out;
        for (const auto& seen : standin.seen())
            if (seen.target.ends_with("/chat/completions")) out.push_back(ms::json::parse(seen.body).value());
        return out;
    }
    std::vector<ms::json::Value> saved_messages() const {
        const auto text = read_file(app.turn.session_file);
        auto parsed = ms::json::parse(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? (*parsed)["messages"].get<std::vector<ms::json::Value>>() : std::vector<ms::json::Value>{};
    }
    static std::vector<std::string> roles(const std::vector<ms::json::Value>& messages) {
        std::vector<std::string> out;
        for (const auto& message : messages) out.push_back(message.value("role", "?"));
        return out;
    }
    // The event types, those of the request's own fragments and usage left out.
    std::vector<std::string> loop_types() const {
        std::vector<std::string> out;
        for (const auto& type : app.types())
            if (type != "api.text" && type != "api.reasoning" && type != "api.usage") out.push_back(type);
        return out;
    }

    Standin standin;
    App app;
};

// Every assistant tool call is answered by a tool message among those right after it.
inline bool every_call_answered(const std::vector<ms::json::Value>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!messages[i].is_object() || !messages[i].contains("tool_calls")) continue;
        for (const auto& call : messages[i]["tool_calls"]) {
            bool found = false;
            for (std::size_t j = i + 1; j < messages.size() && messages[j].value("role", "") == "tool"; ++j)
                found = found || messages[j].value("tool_call_id", "") == call.value("id", "");
            if (!found) return false;
        }
    }
    return true;
}

}  // namespace morvellan_test
