// Only the tools a turn offered run: whole turns of the real bridge process (this test program's
// own `--api-bridge`) against the chat-completions stand-in, in every access mode, in and out of
// plan mode, with the computer-use setting on and off, each turn's model naming tools inside and
// outside its catalogue.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "folders.h"
#include "harness/tools/computer/x_server.h"
#include "json/value.h"
#include "provider/api/bridge/bridge_child.h"
#include "support/chat_completions_standin.h"
#include "support/result_assert.h"
#include "system/helpers.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_server::harness::agent::calls {
namespace {

namespace stdfs = std::filesystem;
namespace child = morvellan_test::bridge_child;
namespace sp = system::process;
using json::Value;
using Standin = morvellan_test::ChatCompletionsStandin;

struct Turn {
    std::optional<sp::ExitStatus> status;
    std::vector<Value> events;
};

// Runs the real bridge on the request as the application would: every check and approval allowed,
// every forwarded call answered "ran <tool>" without running anything, until the bridge ends
// (hang guard: 60 s).
Turn run_bridge(const Value& request) {
    Turn turn;
    sp::Command command = child::command("");
    auto started = sp::spawn(command);
    MV_EXPECT_OK(started);
    if (!started) return turn;
    sp::Child& bridge = *started;
    MV_EXPECT_OK(system::write_all(bridge.stdin_pipe().get(), child::line(request)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string pending;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{bridge.stdout_pipe().get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            ADD_FAILURE() << "the bridge hung";
            break;
        }
        const ssize_t got = ::read(bridge.stdout_pipe().get(), buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            auto event = json::parse(std::string_view(pending).substr(0, end));
            EXPECT_TRUE(event) << pending.substr(0, end);
            if (!event || !event->is_object()) continue;
            turn.events.push_back(*event);
            const std::string type = event->value("type", "");
            Value reply{{"type", "reply"}, {"id", (*event)["id"]}};
            if (type == "api.check" || type == "api.approval") {
                reply["allow"] = true;
            } else if (type == "api.mcp_call") {
                reply["output"] = "ran " + event->value("tool", "");
                reply["error"] = false;
            } else {
                continue;
            }
            MV_EXPECT_OK(system::write_all(bridge.stdin_pipe().get(), child::line(reply)));
        }
    }
    bridge.stdin_pipe().reset();
    auto ended = bridge.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (ended && *ended) {
        turn.status = **ended;
    } else {
        bridge.kill_tree(SIGKILL);
        (void)bridge.wait();
    }
    return turn;
}

std::vector<std::string> offered_names(const Standin& standin) {
    std::vector<std::string> names;
    for (const auto& seen : standin.seen()) {
        if (!seen.target.ends_with("/chat/completions")) continue;
        const Value body = json::parse(seen.body).value();
        for (const Value& tool : body["tools"]) names.push_back(tool["function"]["name"].get<std::string>());
        break;
    }
    return names;
}

TEST(AgentCallsOffered, ACallOfAToolTheTurnDidNotOfferRunsNothing) {
    // A private screen and a second client that sees what reaches it; without one the screen tools
    // still answer, and only what reached the server goes unchecked.
    morvellan_test::XServer screen;
    std::optional<morvellan_test::Recorder> recorder;
    if (screen.skip_reason().empty()) recorder.emplace(screen.display());
    const bool watching = recorder && recorder->ready();

    const stdfs::path project = morvellan_test::test_dir() / "project";
    const stdfs::path shots = default_folders().cache / "screenshots";  // the bridge sets no folders
    stdfs::create_directories(project);
    morvellan_test::write_file(project / "a.txt", "alpha\n");
    const Value search{{"name", "mcp__docs__search"},
                       {"server", "docs"},
                       {"tool", "search"},
                       {"description", "Search the docs"},
                       {"parameters", {{"type", "object"}, {"properties", Value::object()}}},
                       {"readOnly", false}};

    enum class When { Always, Never, Working, Planning, Screen };  // Working: outside plan mode
    const struct {
        const char* name;
        const char* arguments;
        When when;
    } calls[] = {
        {"read_file", R"({"path":"a.txt"})", When::Always},
        {"write_file", R"({"path":"planned.txt","content":"x"})", When::Working},
        {"bash", R"({"command":"touch ran.txt"})", When::Working},
        {"job_list", "{}", When::Working},
        {"computer_move", R"({"x":5,"y":7})", When::Screen},
        {"computer_screenshot", "{}", When::Screen},
        {"propose_plan", R"({"plan":"the plan"})", When::Planning},
        {"mcp__docs__search", R"({"q":"x"})", When::Always},
        {"mcp__docs__gone", R"({"q":"x"})", When::Never},  // an MCP name the request does not hold
        {"Read_File", R"({"path":"a.txt"})", When::Never},
    };
    const char* const modes[] = {"supervised", "auto-accept-edits", "auto", "full-access"};

    for (const char* mode : modes) {
        for (const bool plan : {false, true}) {
            for (const bool computer_use : {false, true}) {
                SCOPED_TRACE(std::string(mode) + (plan ? " plan" : "") + (computer_use ? " computer use" : ""));
                stdfs::remove(project / "planned.txt");
                stdfs::remove_all(shots);
                const auto inside = [&](When when) {
                    switch (when) {
                        case When::Always: return true;
                        case When::Never: return false;
                        case When::Working: return !plan;
                        case When::Planning: return plan;
                        case When::Screen: return !plan && computer_use;
                    }
                    return false;
                };

                Standin standin;
                std::vector<Value> deltas;
                for (std::size_t i = 0; i < std::size(calls); ++i) {
                    deltas.push_back({{"index", i},
                                      {"id", "c" + std::to_string(i)},
                                      {"type", "function"},
                                      {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
                }
                standin.push(Standin::Route::Chat, Standin::Answer::stream(Standin::tool_call_stream(deltas)));
                standin.push(Standin::Route::Chat, Standin::Answer::stream(Standin::text_stream({"done"})));
                const Turn turn = run_bridge(child::request({{"baseUrl", standin.base_url()},
                                                             {"mode", mode},
                                                             {"plan", plan},
                                                             {"computerUse", computer_use},
                                                             {"mcpTools", Value::array({search})}}));
                ASSERT_TRUE(turn.status);
                EXPECT_EQ(turn.status->code, 0);
                const std::vector<std::string> offered = offered_names(standin);
                ASSERT_FALSE(offered.empty());

                std::multiset<std::string> forwarded;
                for (const Value& event : turn.events)
                    if (event["type"] == "api.mcp_call") forwarded.insert(event.value("tool", ""));
                std::multiset<std::string> forwarded_expected{"search"};
                for (std::size_t i = 0; i < std::size(calls); ++i) {
                    const std::string name = calls[i].name;
                    SCOPED_TRACE(name);
                    const bool in = inside(calls[i].when);
                    EXPECT_EQ(std::find(offered.begin(), offered.end(), name) != offered.end(), in);
                    if (in && (name == "bash" || name == "job_list")) forwarded_expected.insert(name);
                    std::vector<Value> own;
                    for (const Value& event : turn.events)
                        if (event.value("id", "") == "c" + std::to_string(i)) own.push_back(event);
                    ASSERT_GE(own.size(), 2u);
                    EXPECT_EQ(own.front()["type"], "api.tool");
                    EXPECT_EQ(own.back()["type"], "api.tool_done");
                    const std::string unknown = "There is no tool named " + name;
                    if (in) {
                        EXPECT_NE(own.back()["output"], unknown);
                    } else {
                        // Answered at once: no check, approval or forwarded call in between.
                        EXPECT_EQ(own.size(), 2u);
                        EXPECT_EQ(own.back()["output"], unknown);
                        EXPECT_EQ(own.back()["error"], true);
                    }
                }
                EXPECT_EQ(forwarded, forwarded_expected);
                EXPECT_EQ(stdfs::exists(project / "planned.txt"), !plan);
                EXPECT_FALSE(stdfs::exists(project / "ran.txt"));
                const bool screen_used = !plan && computer_use;
                bool plan_shown = false;
                for (const Value& event : turn.events) plan_shown = plan_shown || event["type"] == "api.plan";
                EXPECT_EQ(plan_shown, plan);
                if (watching) {
                    EXPECT_EQ(recorder->take(),
                              screen_used ? std::vector<std::string>{"motion 5 7"} : std::vector<std::string>{});
                    EXPECT_EQ(stdfs::exists(shots) && !stdfs::is_empty(shots), screen_used);
                }
            }
        }
    }
    if (!watching) GTEST_SKIP() << "what reached the screen was not checked: " << screen.skip_reason();
}

}  // namespace
}  // namespace morvellan_server::harness::agent::calls
