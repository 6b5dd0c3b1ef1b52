// Terminals through the headless shell's commands: their frames on the call's channel, and a client
// that stops reading while a shell floods its terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/same_screen.h"
#include "support/test_dir.h"
#include "terminal/session/screen.h"
#include "terminal/session/session.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_server::terminal::session::ScreenModel;
using morvellan_test::expect_same_screen;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using namespace std::chrono_literals;

Json channel_arg(int channel) { return Json("__CHANNEL__:" + std::to_string(channel)); }

bool is_frame(const Json& line, int channel) {
    return line.is_object() && line.value("event", "") == "channel" && line.value("channel", -1) == channel;
}

// The output of a channel's frames among `lines`.
std::string output_of(const std::vector<Json>& lines, int channel) {
    std::string text;
    for (const Json& line : lines) {
        if (is_frame(line, channel) && line["payload"].value("type", "") == "output")
            text += line["payload"]["data"].get_ref<const std::string&>();
    }
    return text;
}

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds guard = morvellan_test::kHangGuard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The flood is four times what the shell may grow by. Sanitized, the screen model is slow and
// shadow memory and kept-back blocks swell the resident size: the flood is smaller and only the
// pause, the redraw and the screen are checked there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasured = false;
constexpr long kFloodBytes = 16L << 20;
#else
constexpr bool kMeasured = true;
constexpr long kFloodBytes = 96L << 20;
#endif
constexpr long kGrowthBoundKib = kFloodBytes / 4 / 1024;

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
    ASSERT_TRUE(shell.wait_for(
        [&](const std::vector<Json>& lines) { return output_of(lines, 2).find("W5X") != std::string::npos; }));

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

TEST(HeadlessTerminal, AClientThatStopsReadingKeepsTheShellSmallAndIsRedrawnWhenItReadsAgain) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const Json started =
        shell.ok("terminal_spawn", {{"shell", "sh"}, {"cols", 80}, {"rows", 24}, {"onFrame", channel_arg(1)}});
    ASSERT_TRUE(started.contains("info")) << started.dump();
    const std::uint32_t id = started["info"]["id"].get<std::uint32_t>();
    const std::uint32_t a = started["attachment"].get<std::uint32_t>();
    ASSERT_TRUE(shell.wait_line([](const Json& line) { return is_frame(line, 1); }));
    const long before = status_kib(shell.pid(), "VmHWM");
    ASSERT_GT(before, 0);

    // The flood ends in a full-screen program's screen; the marker tells that the shell wrote it all.
    const fs::path marker = morvellan_test::test_dir() / "flooded";
    shell.hold_output(true);
    shell.send(Json{
        {"id", "flood"},
        {"cmd", "terminal_write"},
        {"args",
         {{"id", id},
          {"attachment", a},
          {"data", "yes 'a line of the flood, 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c " +
                       std::to_string(kFloodBytes) + "; printf '\\033[?1049h\\033[5;5H\\033[31minside\\033[0m'; : > '" +
                       marker.string() + "'\r"}}}}
                   .dump());
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, std::chrono::seconds(300)));
    const long after = status_kib(shell.pid(), "VmHWM");
    if (kMeasured) {
        EXPECT_LT(after - before, kGrowthBoundKib) << "peak resident KiB before " << before << ", after " << after;
    }

    shell.hold_output(false);
    const auto redraw = [](const Json& line) {
        return is_frame(line, 1) && line["payload"].value("type", "") == "output" &&
               line["payload"]["data"].get_ref<const std::string&>().starts_with("\x1b[H\x1b[2J\x1b[?1049");
    };
    ASSERT_TRUE(shell.wait_line(redraw)) << "no redraw after the client read again";
    // Past a later command's output, the flood's end is on the screen; at any moment, a second
    // window's screen is what the first one shows.
    shell.ok("terminal_write", {{"id", id}, {"attachment", a}, {"data", "echo E$((4+4))Z\r"}});
    ASSERT_TRUE(shell.wait_for(
        [&](const std::vector<Json>& lines) { return output_of(lines, 1).find("E8Z") != std::string::npos; }));
    const Json answer = shell.call("terminal_attach", {{"id", id}, {"onFrame", channel_arg(2)}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const std::vector<Json> lines = shell.lines();
    int redraws = 0;
    std::size_t received = 0;
    for (const Json& line : lines) {
        if (redraw(line)) ++redraws;
        if (is_frame(line, 1)) received += line["payload"].dump().size();
    }
    EXPECT_EQ(redraws, 1);
    // What was sent before the pause, the redraw and what came after it.
    EXPECT_LT(received, 2 * static_cast<std::size_t>(morvellan_server::terminal::session::kBacklogLimit));

    // Fed as a view is, a frame at a time: the screen library takes a stack array as long as what
    // it is given.
    ScreenModel shown(24, 80);
    for (const Json& line : lines) {
        if (line == answer) break;
        if (is_frame(line, 1) && line["payload"].value("type", "") == "output")
            shown.feed(line["payload"]["data"].get_ref<const std::string&>());
    }
    ScreenModel attached(24, 80);
    const std::string& screen = answer["ok"]["screen"].get_ref<const std::string&>();
    for (std::size_t at = 0; at < screen.size(); at += 65536) attached.feed(std::string_view(screen).substr(at, 65536));
    expect_same_screen(shown, attached);
    EXPECT_TRUE(shown.alternate_screen());
    EXPECT_EQ(shown.row_text(4).substr(4, 6), "inside");
    EXPECT_EQ(shell.ok("terminal_close", {{"id", id}}), Json());
}

}  // namespace
}  // namespace morvellan::shell::headless
