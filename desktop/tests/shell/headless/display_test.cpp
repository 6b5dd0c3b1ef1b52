// The headless shell's display going away: only the clipboard is lost with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/tools/computer/x_server.h"
#include "json/value.h"
#include "shell/headless/client.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

using morvellan_test::HeadlessClient;
using morvellan_test::Json;

constexpr std::string_view kLost = "the X display went away";

std::string terminal_output(const std::vector<Json>& lines) {
    std::string text;
    for (const Json& line : lines) {
        if (line.is_object() && line.value("event", "") == "channel" && line["payload"].value("type", "") == "output")
            text += line["payload"]["data"].get_ref<const std::string&>();
    }
    return text;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(HeadlessDisplay, LosingTheDisplayLosesOnlyTheClipboard) {
    morvellan_test::XServer x;
    if (!x.skip_reason().empty()) GTEST_SKIP() << x.skip_reason();
    // The clipboard's GTK is up before the first line is read.
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const Json started =
        shell.ok("terminal_spawn", {{"shell", "sh"}, {"cols", 80}, {"rows", 24}, {"onFrame", "__CHANNEL__:1"}});
    ASSERT_TRUE(started.contains("info")) << started.dump();
    const Json id = started["info"]["id"], attachment = started["attachment"];
    shell.ok("terminal_write", {{"id", id}, {"attachment", attachment}, {"data", "echo A$((1+1))B\r"}});
    ASSERT_TRUE(shell.wait_for(
        [](const std::vector<Json>& lines) { return terminal_output(lines).find("A2B") != std::string::npos; }));

    x.kill();
    // GDK hears of it on its own loop: the log says when.
    std::string log;
    for (int i = 0; i < 3000 && log.find(kLost) == std::string::npos; ++i) {
        const Json answer = shell.call("read_log", {{"channel", "main.log"}, {"offset", 0}});
        ASSERT_TRUE(answer.contains("ok")) << "the shell went with its display: " << shell.stderr_text();
        log = answer["ok"]["text"].get<std::string>();
        if (log.find(kLost) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(log.find(kLost), std::string::npos);

    shell.ok("terminal_write", {{"id", id}, {"attachment", attachment}, {"data", "echo C$((3+4))D\r"}});
    EXPECT_TRUE(shell.wait_for(
        [](const std::vector<Json>& lines) { return terminal_output(lines).find("C7D") != std::string::npos; }));
    EXPECT_TRUE(shell.ok("list_threads").is_array());
    EXPECT_EQ(shell.ok("paste_clipboard_image"), Json());
    EXPECT_EQ(shell.ok("clipboard_files"), Json::array());
    EXPECT_EQ(shell.ok("paste_clipboard_image"), Json());
    const Json after = shell.ok("read_log", {{"channel", "main.log"}, {"offset", 0}});
    EXPECT_EQ(count_of(after["text"].get<std::string>(), kLost), 1u);
    EXPECT_EQ(shell.ok("terminal_close", {{"id", id}}), Json());
}

}  // namespace
}  // namespace morvellan::shell::headless
