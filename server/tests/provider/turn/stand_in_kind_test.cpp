// A description installed in place of a kind's own drives whole turns through the real Server:
// the stand-in's program, lines, parser, interrupt and turn-end rule are the only kind-specific
// parts, and the turn code follows them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/process/timings.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::provider::turn {
namespace {

using morvellan_test::eventually;
using types::AgentKind;
namespace out = events;
namespace runner = orchestration::turn::runner;

std::string request(const std::string& op, const std::optional<std::string>& text = std::nullopt) {
    json::Value line{{"op", op}};
    if (text) line["text"] = *text;
    return line.dump();
}

std::vector<parsed::ParsedEvent> parse_stand_in(const json::Value& line, std::string_view reply_id) {
    if (!line.is_object() || !line.contains("ev") || !line["ev"].is_string()) return {};
    const std::string ev = line["ev"];
    if (ev == "chunk") return {out::ServerEvent(out::TextDelta{std::string(reply_id), line.value("text", "")})};
    if (ev == "turn") return {parsed::AgentTurnId{line.value("id", "")}};
    if (ev == "took") return {parsed::SteerAccepted{}};
    if (ev == "done" || ev == "halted") return {parsed::TurnFinished{}};
    return {};
}

// Nothing of OpenCode's own: its messages come whole, a turn that went well leaves the process idle,
// and an answered interrupt finishes the turn in place.
KindEntry stand_in() {
    KindEntry entry;
    entry.program = []() -> Result<system::process::Command> {
        system::process::Command command;
        command.program = "sh";
        command.args = {std::string(MORVELLAN_TEST_PEERS_SRC) + "/line_agent.sh"};
        const std::string marker = morvellan_test::test_marker();
        const auto eq = marker.find('=');
        command.set_env(marker.substr(0, eq), marker.substr(eq + 1));
        return command;
    };
    entry.first_input = [](const LaunchInput& input) {
        return std::vector<std::string>{request("prompt", input.text)};
    };
    entry.send_input = [](const SteerRequest& steer) -> std::optional<std::string> {
        return request("steer", steer.text);
    };
    entry.parse_line = [](const json::Value& line, const ParseContext&, std::string_view reply_id) {
        return parse_stand_in(line, reply_id);
    };
    entry.interrupt = [](const LiveTurn&) -> std::optional<std::string> { return request("halt"); };
    entry.traits = KindTraits{.whole_messages = true, .finishes_idle = true, .interrupt_end = InterruptEnd::FinishIdle};
    return entry;
}

class StandInKind : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        saved_ = entry(AgentKind::OpenCode);
        install(AgentKind::OpenCode, stand_in());
    }
    void TearDown() override {
        TurnTest::TearDown();
        install(AgentKind::OpenCode, saved_);
    }

    // Alive, between turns.
    bool idle(const std::string& chat_id) {
        bool is_idle = false;
        with_entry(chat_id,
                   [&](runner::AgentSession& agent) { is_idle = agent.turn_finished.load() && !agent.exited->load(); });
        return is_idle;
    }
    bool shows(const std::string& chat_id, const std::string& text) {
        return wait_recorded([&] {
            for (const auto& event : shown(chat_id))
                if (event == text) return true;
            return false;
        });
    }

    KindEntry saved_;
};

TEST_F(StandInKind, RunsATurnASteeredMessageAndAnInterruptThroughTheServer) {
    // Only the agent's answer settles the interrupt.
    auto timings = short_timings();
    timings.interrupt_wait = std::chrono::minutes(5);
    orchestration::turn::process::ScopedTimings patient(timings);
    add_chat("o");
    MV_ASSERT_OK(server().store->update_thread("o", [](types::Thread& t) { t.agent = AgentKind::OpenCode; }));

    MV_ASSERT_OK(start("o"));
    ASSERT_TRUE(shows("o", "textDelta \n\nthinking"));
    // Steered into the running reply; the stand-in takes it, answers and ends its turn.
    MV_ASSERT_OK_AND_ASSIGN(
        auto steered, orchestration::messages::send::send_message(server().message_services(), "o", "more", {}, false));
    EXPECT_TRUE(steered.steer);
    ASSERT_TRUE(eventually([&] { return idle("o"); }));
    // Written into the idle process, which begins its next turn and keeps it open.
    MV_ASSERT_OK_AND_ASSIGN(auto next, orchestration::messages::send::send_message(server().message_services(), "o",
                                                                                   "wait here", {}, false));
    EXPECT_FALSE(next.steer);
    ASSERT_TRUE(shows("o", "textDelta also: wait here"));
    orchestration::messages::send::cancel_turn(server().message_services(), "o");
    ASSERT_TRUE(shows("o", "turnCompleted cancelled"));
    // Finished in place: the process lives on, idle, with its interrupt answered.
    ASSERT_TRUE(eventually([&] { return idle("o"); }));
    ASSERT_TRUE(with_entry("o", [](runner::AgentSession& agent) {
        EXPECT_FALSE(agent.cancelled.load());
        EXPECT_EQ(agent.interrupts->requested.load(), 1u);
        EXPECT_EQ(agent.interrupts->answered.load(), 1u);
    }));

    std::vector<std::string> replies;
    for (const auto& event : shown("o"))
        if (event.starts_with("textDelta") || event.starts_with("turnCompleted")) replies.push_back(event);
    EXPECT_EQ(replies,
              (std::vector<std::string>{"textDelta on it: hello", "textDelta \n\nthinking", "turnCompleted complete",
                                        "textDelta also: more", "turnCompleted complete", "textDelta also: wait here",
                                        "turnCompleted cancelled"}));
    std::vector<std::string> stored_texts;
    for (const auto& message : stored("o").messages)
        stored_texts.push_back(std::string(types::text(message.status)) + " " + message.text);
    EXPECT_EQ(stored_texts,
              (std::vector<std::string>{"complete hello", "complete on it: hello\n\nthinking", "complete more",
                                        "complete also: more", "complete wait here", "cancelled also: wait here"}));

    runner::retire_agent(server().turns, "o");
    ASSERT_TRUE(settled());
}

}  // namespace
}  // namespace morvellan_server::provider::turn
