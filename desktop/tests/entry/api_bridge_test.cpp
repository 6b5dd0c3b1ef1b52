// The desktop executable in its `--api-bridge` mode: taken before any desktop start-up, so it runs
// with no display and leaves no store or settings behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "support/chat_completions_standin.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan::entry {
namespace {

namespace ms = morvellan_server;
namespace sp = morvellan_server::system::process;

struct Outcome {
    std::optional<int> code;
    std::string output;
    std::string error_output;
};

Outcome run_bridge(const std::string& input, const char* program = MORVELLAN_DESKTOP_BINARY) {
    sp::Command command;
    command.program = program;
    command.arg("--api-bridge");
    command.arg("--ignored");
    command.remove_env("DISPLAY");
    command.remove_env("WAYLAND_DISPLAY");
    command.stdin_stream = sp::PipeStream{};
    command.stdout_stream = sp::PipeStream{};
    command.stderr_stream = sp::PipeStream{};
    Outcome outcome;
    auto child = sp::spawn(command);
    MV_EXPECT_OK(child);
    if (!child) return outcome;
    std::thread writer([&] {
        (void)ms::system::write_all(child->stdin_pipe().get(), input);
        child->stdin_pipe().reset();
    });
    char buffer[4096];
    for (ssize_t got; (got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;)
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t got; (got = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0;)
        outcome.error_output.append(buffer, static_cast<std::size_t>(got));
    writer.join();
    auto status = child->wait();
    MV_EXPECT_OK(status);
    if (status) outcome.code = status->code;
    return outcome;
}

// Nothing below the test's HOME but the folders the test itself made.
std::vector<std::string> files_below_home() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("HOME")))
        if (!entry.is_directory()) found.push_back(entry.path().string());
    return found;
}

TEST(ApiBridgeDesktopBinary, EmptyInputWithoutADisplayIsNoTurn) {
    const Outcome outcome = run_bridge("");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.output, R"({"message":"The API agent got no turn","type":"api.error"})"
                              "\n");
    EXPECT_EQ(outcome.error_output, "");
    EXPECT_EQ(files_below_home(), std::vector<std::string>{});
}

std::vector<ms::json::Value> lines_of(const std::string& output) {
    std::vector<ms::json::Value> lines;
    for (std::size_t from = 0, end; (end = output.find('\n', from)) != std::string::npos; from = end + 1) {
        auto parsed = ms::json::parse(output.substr(from, end - from));
        EXPECT_TRUE(parsed) << output.substr(from, end - from);
        if (parsed) lines.push_back(std::move(parsed).value());
    }
    return lines;
}

TEST(ApiBridgeDesktopBinary, AWholeRequestRunsTheTurnLoop) {
    morvellan_test::ChatCompletionsStandin standin;
    const std::filesystem::path sessions = morvellan_test::test_dir() / "api-sessions";
    ms::json::Value request{{"baseUrl", standin.base_url()},
                            {"model", "m"},
                            {"provider", "P"},
                            {"root", morvellan_test::test_dir().string()},
                            {"sessionsDir", sessions.string()},
                            {"text", "hello"},
                            {"imagesOk", true},
                            {"mode", "auto"},
                            {"plan", false}};
    const Outcome outcome = run_bridge(ms::json::write_text(request) + "\n");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.error_output, "");
    const auto lines = lines_of(outcome.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "api.session");
    EXPECT_EQ(lines[1]["type"], "api.commands");
    std::string text;
    for (const auto& line : lines)
        if (line.value("type", "") == "api.text") text += line.value("delta", "");
    EXPECT_EQ(text, "Hello from the stand-in.");
    const std::string id = lines[0].value("id", "");
    EXPECT_EQ(std::filesystem::exists(sessions / (id + ".json")), true) << id;
    EXPECT_EQ(files_below_home(), std::vector<std::string>{});

    // A request naming a session that is not there: one line, and a good end.
    request["sessionId"] = "gone";
    const Outcome lost = run_bridge(ms::json::write_text(request) + "\n");
    EXPECT_EQ(lost.code, 0);
    EXPECT_EQ(lost.output, R"({"type":"api.session_lost"})"
                           "\n");
    EXPECT_FALSE(std::filesystem::exists(sessions / "gone.json"));
}

// The light helper serves no bridge itself: its flag runs the bridge executable beside it.
TEST(ApiBridgeHelperBinary, AWholeRequestRunsThroughTheBridgeBesideIt) {
    morvellan_test::ChatCompletionsStandin standin;
    const ms::json::Value request{{"baseUrl", standin.base_url()},
                                  {"model", "m"},
                                  {"provider", "P"},
                                  {"root", morvellan_test::test_dir().string()},
                                  {"sessionsDir", (morvellan_test::test_dir() / "api-sessions").string()},
                                  {"text", "hello"},
                                  {"imagesOk", true},
                                  {"mode", "auto"},
                                  {"plan", false}};
    const Outcome outcome = run_bridge(ms::json::write_text(request) + "\n", MORVELLAN_HELPER_BINARY);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.error_output, "");
    std::string text;
    for (const auto& line : lines_of(outcome.output))
        if (line.value("type", "") == "api.text") text += line.value("delta", "");
    EXPECT_EQ(text, "Hello from the stand-in.");
}

}  // namespace
}  // namespace morvellan::entry
