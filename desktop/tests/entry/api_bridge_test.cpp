// The desktop executable in its `--api-bridge` mode: taken before any desktop start-up, so it runs
// with no display and leaves no store or settings behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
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

Outcome run_bridge(const std::string& input) {
    sp::Command command;
    command.program = MORVELLAN_DESKTOP_BINARY;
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

TEST(ApiBridgeDesktopBinary, AWholeRequestMeetsTheLoopNotBuiltYet) {
    const std::string sessions = (morvellan_test::test_dir() / "api-sessions").string();
    const ms::json::Value request{{"baseUrl", "http://127.0.0.1:9/v1"},
                                  {"model", "m"},
                                  {"provider", "P"},
                                  {"root", morvellan_test::test_dir().string()},
                                  {"sessionsDir", sessions},
                                  {"text", "hello"},
                                  {"imagesOk", true},
                                  {"mode", "auto"},
                                  {"plan", false}};
    const Outcome outcome = run_bridge(ms::json::write_text(request) + "\n");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.output, R"({"message":"The built-in agent is not available yet","type":"api.error"})"
                              "\n");
    EXPECT_EQ(outcome.error_output, "");
    EXPECT_FALSE(std::filesystem::exists(sessions));
    EXPECT_EQ(files_below_home(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvellan::entry
