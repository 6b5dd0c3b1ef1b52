// The headless shell's windows: each label's own page and channels, and the two shell lines that
// close a window or reload its page, with the test build's stand-in bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell with the scripted agent"
#endif

namespace morvellan::shell::headless {
namespace {

using morvellan_test::HeadlessClient;
using morvellan_test::Json;

Json channel_arg(int channel) { return Json("__CHANNEL__:" + std::to_string(channel)); }

// A call from one window, answered.
// Its ids are texts, apart from the client's own numbers.
Json call_from(HeadlessClient& shell, std::uint64_t n, const std::string& window, const std::string& command,
               Json args) {
    const Json id = "w" + std::to_string(n);
    Json line{{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    if (!window.empty()) line["window"] = window;
    shell.send(line.dump());
    return shell.answer(id);
}

bool has_channel_line(HeadlessClient& shell, const std::string& window, int channel, const std::string& tag, int n) {
    return shell
        .wait_line([&](const Json& line) {
            return line.value("event", "") == "channel" && line.value("window", "") == window &&
                   line.value("channel", -1) == channel && line["payload"].value("tag", "") == tag &&
                   line["payload"].value("n", -1) == n;
        })
        .has_value();
}

TEST(HeadlessWindows, EachWindowHasItsPageAndCloseOrReloadEndsOnlyThatOnesChannels) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT, {{"MORVELLAN_TEST_BODIES", "1"}});
    std::uint64_t id = 0;
    auto watch = [&](const std::string& window, const std::string& tag, int channel) {
        return call_from(shell, ++id, window, "watch_agents", {{"tag", tag}, {"onEvent", channel_arg(channel)}});
    };
    auto send_again = [&](const std::string& window, const std::string& tag) {
        return call_from(shell, ++id, window, "watch_skills", {{"tag", tag}});
    };
    // No "window": the main window's page.
    EXPECT_EQ(watch("", "m", 1)["ok"], true);
    EXPECT_EQ(watch("second", "s", 1)["ok"], true);
    EXPECT_TRUE(has_channel_line(shell, "main", 1, "m", 0));
    EXPECT_TRUE(has_channel_line(shell, "second", 1, "s", 0));
    EXPECT_EQ(send_again("second", "s")["ok"], true);
    EXPECT_TRUE(has_channel_line(shell, "second", 1, "s", 1));

    struct Row {
        std::string action;
    };
    for (const Row& row : {Row{"reload"}, Row{"close-window"}}) {
        SCOPED_TRACE(row.action);
        const std::string tag = "s-" + row.action;
        EXPECT_EQ(watch("second", tag, 2)["ok"], true);
        shell.send(Json{{"shell", row.action}, {"window", "second"}}.dump());
        EXPECT_EQ(send_again("second", tag)["ok"], false) << "the old page's sends fail";
        EXPECT_EQ(send_again("main", "m")["ok"], true) << "main goes on";
    }
    // After a close, the label gets a fresh page.
    EXPECT_EQ(watch("second", "again", 3)["ok"], true);
    EXPECT_TRUE(has_channel_line(shell, "second", 3, "again", 0));
    // A window never seen: its own fresh page.
    EXPECT_EQ(watch("third", "t", 1)["ok"], true);
    EXPECT_TRUE(has_channel_line(shell, "third", 1, "t", 0));

    // Shell lines for windows that are not open, and shell lines at all, answer nothing.
    const std::size_t before = shell.lines().size();
    shell.send(R"({"shell": "close-window", "window": "nope"})");
    shell.send(R"({"shell": "reload", "window": "nope"})");
    shell.send(R"({"shell": "close-window", "window": "third"})");
    EXPECT_EQ(send_again("main", "m")["ok"], true);
    const std::vector<Json> lines = shell.lines();
    std::size_t extra = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
        if (!lines[i].contains("id") || lines[i]["id"] != Json("w" + std::to_string(id))) ++extra;
    }
    EXPECT_EQ(extra, 1u) << "only main's channel line besides the answer:\n" << Json(lines).dump();
    // A malformed window is refused, not taken as main.
    shell.send(R"({"id": "w", "cmd": "watch_skills", "args": {"tag": "m"}, "window": 7})");
    EXPECT_EQ(shell.answer(Json("w"))["error"], "Not a call: \"window\" must be the window's label");
}

TEST(HeadlessWindows, ClosingAWindowDetachesItsTerminalsAndLeavesMainsFrames) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT, {{"MORVELLAN_TEST_BODIES", "1"}});
    const Json spawn_args{{"shell", "sh"}, {"cols", 80}, {"rows", 24}};
    Json args = spawn_args;
    args["onFrame"] = channel_arg(5);
    const Json second = call_from(shell, 1, "second", "terminal_spawn", args);
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    args["onFrame"] = channel_arg(6);
    const Json main = call_from(shell, 2, "main", "terminal_spawn", args);
    ASSERT_TRUE(main.contains("ok")) << main.dump();
    shell.send(R"({"shell": "close-window", "window": "second"})");

    const Json lost = shell.call(
        "terminal_write",
        {{"id", second["ok"]["info"]["id"]}, {"attachment", second["ok"]["attachment"]}, {"data", "echo gone\r"}});
    EXPECT_TRUE(lost.contains("error")) << "the window's attachment is gone: " << lost.dump();
    EXPECT_EQ(shell.call("terminal_write", {{"id", main["ok"]["info"]["id"]},
                                            {"attachment", main["ok"]["attachment"]},
                                            {"data", "echo W$((2+3))X\r"}})["ok"],
              nullptr);
    EXPECT_TRUE(shell.wait_for([](const std::vector<Json>& lines) {
        std::string text;
        for (const Json& line : lines) {
            if (line.value("event", "") == "channel" && line.value("window", "") == "main" &&
                line.value("channel", -1) == 6 && line["payload"].value("type", "") == "output")
                text += line["payload"]["data"].get_ref<const std::string&>();
        }
        return text.find("W5X") != std::string::npos;
    }));
    for (const char* name : {"second", "main"}) {
        const Json& t = std::string(name) == "main" ? main : second;
        shell.ok("terminal_close", {{"id", t["ok"]["info"]["id"]}});
    }
}

// The frame through the shell: a throwing blocking job rejects only its call, the emitter reaches
// the output, and the headless shell gives no activation token.
TEST(HeadlessWindows, AThrowingJobEndsOnlyItsCallAndTheEmitterReachesTheOutput) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT, {{"MORVELLAN_TEST_BODIES", "1"}});
    const Json thrown = shell.call("claude_info", {{"fail", "bad \"disk\""}});
    ASSERT_TRUE(thrown.contains("error")) << thrown.dump();
    const std::string text = thrown["error"];
    EXPECT_TRUE(text.starts_with("task ") && text.ends_with(R"( panicked with message "bad \"disk\"")")) << text;
    EXPECT_EQ(shell.ok("claude_info", {{"fail", ""}}), "fine");
    EXPECT_EQ(shell.ok("check_for_updates"), nullptr) << "no token without a display";
    EXPECT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("event", "") == "update-status" && line["payload"].value("state", "") == "idle";
    }));
}

}  // namespace
}  // namespace morvellan::shell::headless
