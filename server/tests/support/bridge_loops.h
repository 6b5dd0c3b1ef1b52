// The scripted turn loops the test program runs as `--api-bridge` in place of the built-in agent,
// chosen by MORVELLAN_TEST_BRIDGE_LOOP:
//   echo  reports the turn it got ("test.turn"), then each input value ("test.input") until the
//         input is closed ("test.closed")
//   save  reports the turn, adds a user message of the request's text, saves the session
//         ("test.saved") and returns at once, whatever the input does
//   wait  a turn as the application sees one: the session announced (or lost), the user's message
//         saved, "api.check" answered through wait_for_reply, then "api.approval" waited on for
//         ever, each steer meanwhile reported ("api.steered" and its text)
//   fail  fails with "The scripted loop failed"
// Anything else (or nothing) runs the real loop.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/input.h"
#include "harness/agent/turn/run_turn.h"
#include "harness/agent/turn/session.h"
#include "json/value.h"
#include "provider/api/bridge/bridge.h"

namespace morvellan_test::bridge_loops {

namespace ms = morvellan_server;
namespace at = morvellan_server::harness::agent::turn;

inline ms::json::Value turn_report(const at::AgentTurn& turn) {
    ms::json::Value tools = ms::json::Value::array();
    for (const auto& tool : turn.tools) tools.push_back(tool["function"]["name"]);
    ms::json::Value conversation = ms::json::Value::array();
    for (const auto& message : turn.conversation) conversation.push_back(message);
    return {{"type", "test.turn"},
            {"sessionId", turn.session_id},
            {"sessionFile", turn.session_file.string()},
            {"found", turn.session_file_found},
            {"conversation", std::move(conversation)},
            {"context", turn.last_prompt_size},
            {"folder", turn.working_folder.string()},
            {"tools", std::move(tools)},
            {"systemPrompt", turn.system_prompt},
            {"compactWindow", turn.compact_window},
            {"model", turn.request.model},
            {"text", turn.request.text},
            {"inputOpen", turn.input != nullptr}};
}

inline ms::json::Value user_message(const at::AgentTurn& turn) {
    return {{"role", "user"}, {"content", turn.request.text}};
}

inline ms::Status echo_loop(at::AgentTurn& turn) {
    at::write_event(turn_report(turn));
    ms::json::Value value;
    while (turn.input->receive(value)) at::write_event({{"type", "test.input"}, {"value", value}});
    at::write_event({{"type", "test.closed"}});
    return {};
}

inline ms::Status save_loop(at::AgentTurn& turn) {
    at::write_event(turn_report(turn));
    turn.conversation.push_back(user_message(turn));
    turn.last_prompt_size = 7 * turn.conversation.size();
    MV_TRY(at::save_session(turn));
    at::write_event({{"type", "test.saved"}});
    return {};
}

inline void text_event(std::string delta) { at::write_event({{"delta", std::move(delta)}, {"type", "api.text"}}); }

// A check or an approval of one call on one resource.
inline void ask(const char* type, const char* id, const char* kind, const char* title, const char* resource) {
    at::write_event({{"detail", resource},
                     {"id", id},
                     {"kind", kind},
                     {"resources", ms::json::Value::array({resource})},
                     {"title", title},
                     {"type", type}});
}

inline ms::Status wait_loop(at::AgentTurn& turn) {
    if (!turn.request.sessionId) {
        at::write_event({{"id", turn.session_id}, {"type", "api.session"}});
    } else if (!turn.session_file_found) {
        at::write_event({{"type", "api.session_lost"}});
        return {};
    }
    turn.conversation.push_back(user_message(turn));
    MV_TRY(at::save_session(turn));
    text_event("messages " + std::to_string(turn.conversation.size()) + ";");
    ask("api.check", "check-1", "edit", "Edit a file", "src/a.c");
    const auto checked = at::wait_for_reply(turn, "check-1");
    text_event(!checked ? "check unanswered;" : at::allowed(*checked) ? "check allowed;" : "check refused;");
    ask("api.approval", "approval-1", "command", "Run a command", "make");
    ms::json::Value value;
    while (turn.input->receive(value)) {
        if (value.is_object() && value.value("type", std::string()) == "steer") {
            at::write_event({{"type", "api.steered"}});
            text_event("steer " + value.value("text", std::string()) + ";");
        }
        if (value.is_object() && value.value("id", std::string()) == "approval-1") break;
    }
    return {};
}

inline ms::Status fail_loop(at::AgentTurn&) { return ms::fail("The scripted loop failed"); }

// The loop MORVELLAN_TEST_BRIDGE_LOOP names, else the real one.
inline ms::provider::api::TurnLoop from_env() {
    const char* name = std::getenv("MORVELLAN_TEST_BRIDGE_LOOP");
    const std::string_view chosen = name != nullptr ? name : "";
    if (chosen == "echo") return echo_loop;
    if (chosen == "save") return save_loop;
    if (chosen == "wait") return wait_loop;
    if (chosen == "fail") return fail_loop;
    return at::run_turn;
}

}  // namespace morvellan_test::bridge_loops
