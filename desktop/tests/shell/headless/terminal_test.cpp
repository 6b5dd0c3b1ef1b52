// Terminals through the headless shell's commands: their frames on the call's channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/test_dir.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using namespace std::chrono_literals;

Json channel_arg(int channel) { return Json("__CHANNEL__:" + std::to_string(channel)); }

bool is_frame(const Json& line, int channel) {
    return line.is_object() && line.value("event", "") == "channel" && line.value("channel", -1) == channel;
}

// The output of a channel's frames among `lines`, up to (not including) the line that `stop` matches.
std::string output_of(
    const std::vector<Json>& lines, int channel,
    const std::function<bool(const Json&)>& stop = [](const Json&) { return false; }) {
    std::string text;
    for (const Json& line : lines) {
        if (stop(line)) break;
        if (is_frame(line, channel) && line["payload"].value("type", "") == "output")
            text += line["payload"]["data"].get_ref<const std::string&>();
    }
    return text;
}

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(HeadlessTerminal, CommandsStartTypeIntoAttachAndCloseASession) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    EXPECT_EQ(shell
                  .call("terminal_spawn",
                        {{"shell", "no-such-shell-here"}, {"cols", 80}, {"rows", 24}, {"onFrame", channel_arg(1)}})
                  .value("error", ""),
              "no-such-shell-here is not installed");
    const Json first =
        shell.ok("terminal_spawn", {{"shell", "sh"}, {"cols", 80}, {"rows", 24}, {"onFrame", channel_arg(2)}});
    ASSERT_TRUE(first.contains("info")) << first.dump();
    const std::uint32_t id = first["info"]["id"].get<std::uint32_t>();
    const std::uint32_t a = first["attachment"].get<std::uint32_t>();
    EXPECT_EQ(first["info"]["name"], "sh");
    EXPECT_EQ(first["screen"], "");
    shell.ok("terminal_write", {{"id", id}, {"attachment", a}, {"data", "echo W$((2+3))X\r"}});
    ASSERT_TRUE(eventually([&] { return output_of(shell.lines(), 2).find("W5X") != std::string::npos; }));

    const Json second = shell.ok("terminal_attach", {{"id", id}, {"onFrame", channel_arg(3)}});
    EXPECT_NE(second.value("screen", "").find("W5X"), std::string::npos);
    const std::uint32_t b = second["attachment"].get<std::uint32_t>();
    EXPECT_EQ(shell.call("terminal_write", {{"id", id}, {"attachment", a}, {"data", "x"}}).value("error", ""),
              "Another window types into this terminal");
    shell.ok("terminal_resize", {{"id", id}, {"attachment", b}, {"cols", 100}, {"rows", 30}});
    EXPECT_EQ(shell.ok("terminal_list")[0]["id"], id);
    shell.ok("terminal_write", {{"id", id}, {"attachment", b}, {"data", "exit 3\r"}});
    for (int channel : {2, 3}) {
        EXPECT_TRUE(shell.wait_line([&](const Json& line) {
            return is_frame(line, channel) && line["payload"] == Json{{"type", "exit"}, {"code", 3}};
        })) << channel;
    }
    EXPECT_EQ(shell.call("terminal_write", {{"id", id}, {"attachment", b}, {"data", "x"}}).value("error", ""),
              "The terminal has closed");
    EXPECT_EQ(shell.ok("terminal_close", {{"id", id}}), Json());
    EXPECT_EQ(shell.ok("terminal_list"), Json::array());
    EXPECT_EQ(shell.call("terminal_attach", {{"id", id}, {"onFrame", channel_arg(4)}}).value("error", ""),
              "The terminal has closed");
}

}  // namespace
}  // namespace morvellan::shell::headless
