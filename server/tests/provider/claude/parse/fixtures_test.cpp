// The lines the real CLI wrote in whole turns against a stand-in model (fixtures/capture.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "provider/claude/parse/stream.h"
#include "provider/claude/parse/todos.h"
#include "support/parsed_events.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/process/process.h"

namespace morvellan_server::provider::claude::parse {
namespace {

constexpr std::string_view kRoot = "/work/project-capture/project";

struct Parsed {
    std::vector<std::string> events;
    std::vector<parsed::ParsedEvent> raw;
};

const std::filesystem::path kFixtures = std::filesystem::path(MORVELLAN_CLAUDE_FIXTURES);

Parsed parse_fixture(const std::string& name, const std::filesystem::path& dir = kFixtures) {
    Parsed out;
    std::ifstream in(dir / (name + ".jsonl"));
    EXPECT_TRUE(in) << name;
    Checklist checklist;
    for (std::string text; std::getline(in, text);) {
        auto line = json::parse(text);
        EXPECT_TRUE(line) << text;
        if (!line) continue;
        for (auto& e : parse_line(*line, kRoot, "r1")) {
            out.events.push_back(morvellan_test::describe(e));
            out.raw.push_back(std::move(e));
        }
        if (auto steps = track_tasks(checklist, *line)) {
            out.events.push_back(morvellan_test::describe(
                parsed::ParsedEvent(parsed::ServerEvent(events::PlanUpdated{.messageId = "r1", .steps = *steps}))));
        }
    }
    return out;
}

// An event text matches a pattern when it starts with the pattern's first piece and holds the
// others in order; "…" separates the pieces and stands for ids that change from run to run.
bool matches(std::string_view event, std::string_view pattern) {
    constexpr std::string_view kAny = "\u2026";
    std::size_t cut = pattern.find(kAny);
    if (!event.starts_with(pattern.substr(0, cut))) return false;
    std::size_t at = cut == std::string_view::npos ? event.size() : cut;
    while (cut != std::string_view::npos) {
        pattern.remove_prefix(cut + kAny.size());
        cut = pattern.find(kAny);
        const std::size_t found = event.find(pattern.substr(0, cut), at);
        if (found == std::string_view::npos) return false;
        at = found + pattern.substr(0, cut).size();
    }
    return true;
}

// Each expected pattern matches one of the events, in this order (others may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& events, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& want : expected) {
        while (at < events.size() && !matches(events[at], want)) ++at;
        if (at == events.size()) {
            std::string all;
            for (const auto& e : events) all += "\n  " + e;
            return ::testing::AssertionFailure() << "missing, in order: " << want << "\nevents:" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

bool any_starts(const std::vector<std::string>& events, std::string_view prefix) {
    for (const auto& e : events) {
        if (e.starts_with(prefix)) return true;
    }
    return false;
}

bool any_contains(const std::vector<std::string>& events, std::string_view part) {
    for (const auto& e : events) {
        if (e.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string answer(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& e : events) {
        if (e.starts_with("text ")) text += e.substr(5);
    }
    return text;
}

std::size_t usage_keys(const std::vector<parsed::ParsedEvent>& raw) {
    std::vector<std::string> keys;
    for (const auto& e : raw) {
        if (auto* u = std::get_if<parsed::Usage>(&e)) {
            if (std::find(keys.begin(), keys.end(), u->key) == keys.end()) keys.push_back(u->key);
        }
    }
    return keys.size();
}

void expect_text_turn(const Parsed& p) {
    EXPECT_TRUE(in_order(
        p.events, {"session ", "slash compact", "text Hello", "usage msg_", "goal answerEnded", "turnFinished"}));
    EXPECT_EQ(answer(p.events), "Hello from the stand-in.");
    EXPECT_FALSE(any_starts(p.events, "error"));
    // Every event for the user interface belongs to the reply it was parsed for.
    for (const auto& e : p.raw) {
        if (auto* t = std::get_if<parsed::ServerEvent>(&e)) {
            std::visit(
                [](const auto& k) {
                    if constexpr (requires { k.messageId; }) {
                        EXPECT_EQ(k.messageId, "r1");
                    }
                },
                *t);
        }
    }
}

void expect_thinking(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"thinking Let me think about it.", "text Thought", "turnFinished"}));
    // One API message written as two assistant lines (one per block) is one usage report.
    EXPECT_EQ(usage_keys(p.raw), 1u);
}

void expect_bash_asking(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"toolStarted toolu_",
                                    "approval Run command | touch made-by-bash.txt | command touch made-by-bash.txt",
                                    "toolFinished toolu_", "text Done.", "turnFinished"}));
    EXPECT_TRUE(any_contains(p.events, " ok (Bash completed with no output)"));
}

void expect_hook_denied(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"toolStarted", "toolFinished toolu_", "turnFinished"}));
    EXPECT_TRUE(any_contains(p.events, " error PreToolUse:Bash hook error: ["));
}

void expect_interrupt(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"controlResponse 6f1c2d4e-0000-4000-8000-000000000001", "cutOff", "turnFinished"}));
    EXPECT_FALSE(any_starts(p.events, "error"));
}

void expect_unknown_resume(const Parsed& p) {
    EXPECT_EQ(p.events,
              (std::vector<std::string>{
                  "sessionLost", "error No conversation found with session ID: 0b7e2c55-1d1e-4c8e-9a3e-5c1f00000000",
                  "turnFinished"}));
}

void expect_overloaded(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"retrying API overloaded 1/1", "text API Error: 529 Overloaded.",
                                    "error API Error: 529 Overloaded.", "turnFinished"}));
}

void expect_compact_goal(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"turnFinished", "compacting", "turnFinished", "text Goal set: Ship the release",
                                    "goal objective \"Ship the release\" 0", "turnFinished"}));
}

void expect_subagent(const Parsed& p, const std::filesystem::path& dir) {
    EXPECT_TRUE(in_order(
        p.events, {"toolStarted toolu_… Agent \"Child job\" subagent=general-purpose/Child job",
                   "taskStarted … tool=toolu_… kind=local_agent \"Child job\" run=… main bg",
                   "toolFinished toolu_… ok Async agent launched successfully.",
                   "toolStarted toolu_… Bash \"echo child-work\" parent=toolu_", "taskProgress … Running Child step",
                   "taskEnded … done -", "taskEnded … done Child answer. file", "turnFinished"}));
    // The child's own lines: usage of a subagent, and in its chat its tool call and answer.
    EXPECT_TRUE(std::any_of(p.raw.begin(), p.raw.end(), [](const auto& e) {
        auto* u = std::get_if<parsed::Usage>(&e);
        return u && !u->main;
    }));
    std::ifstream in(dir / "subagent.jsonl");
    std::vector<std::string> child;
    for (std::string text; std::getline(in, text);) {
        auto line = json::parse(text);
        if (!line || !line->contains("parent_tool_use_id") || !(*line)["parent_tool_use_id"].is_string()) continue;
        for (auto& e : subagent_line(*line, kRoot, "child"))
            child.push_back(morvellan_test::describe(parsed::ParsedEvent(std::move(e))));
    }
    EXPECT_TRUE(in_order(child, {"toolStarted toolu_… Bash \"echo child-work\"", "toolFinished toolu_… ok child-work",
                                 "text Child answer."}));
    for (const auto& e : child) EXPECT_EQ(e.find("parent="), std::string::npos) << e;
}

void expect_tasks(const Parsed& p) {
    EXPECT_TRUE(in_order(p.events, {"toolStarted toolu_… TaskCreate", "plan [Write the parser:pending]",
                                    "toolStarted toolu_… TaskUpdate", "plan [Write the parser:done]", "turnFinished"}));
}

// The parser keeps nothing between calls, so readers of two processes may run it at once.
TEST(ClaudeFixtures, TwoReadersAtOnce) {
    std::ifstream in(kFixtures / "subagent.jsonl");
    std::vector<json::Value> lines;
    for (std::string text; std::getline(in, text);) lines.push_back(*json::parse(text));
    auto read_all = [&] {
        std::vector<std::string> seen;
        for (int round = 0; round < 20; ++round) {
            for (const auto& line : lines) {
                for (const auto& e : parse_line(line, kRoot, "r1")) seen.push_back(morvellan_test::describe(e));
            }
        }
        return seen;
    };
    std::vector<std::string> other;
    std::thread worker([&] { other = read_all(); });
    const auto mine = read_all();
    worker.join();
    EXPECT_EQ(mine, other);
}

void expect_refusal(const Parsed& p) {
    EXPECT_TRUE(in_order(
        p.events, {"refused - Claude's response was stopped by a safety classifier.", "text Hello", "turnFinished"}));
}

TEST(ClaudeFixtures, TextTurn) { expect_text_turn(parse_fixture("text_turn")); }
TEST(ClaudeFixtures, Thinking) { expect_thinking(parse_fixture("thinking")); }
TEST(ClaudeFixtures, Overloaded) { expect_overloaded(parse_fixture("overloaded")); }
TEST(ClaudeFixtures, CompactAndGoal) { expect_compact_goal(parse_fixture("compact_goal")); }
TEST(ClaudeFixtures, Subagent) { expect_subagent(parse_fixture("subagent"), kFixtures); }
TEST(ClaudeFixtures, TaskCreateAndUpdate) { expect_tasks(parse_fixture("tasks")); }
TEST(ClaudeFixtures, Refusal) { expect_refusal(parse_fixture("refusal")); }
TEST(ClaudeFixtures, BashAsking) { expect_bash_asking(parse_fixture("bash_asking")); }
TEST(ClaudeFixtures, HookDenied) { expect_hook_denied(parse_fixture("hook_denied")); }
TEST(ClaudeFixtures, Interrupt) { expect_interrupt(parse_fixture("interrupt")); }
TEST(ClaudeFixtures, UnknownResume) { expect_unknown_resume(parse_fixture("unknown_resume")); }

// The same turns run now against the installed CLI, so a change in its output shows at once.
TEST(ClaudeFixtures, LiveCli) {
    MV_REQUIRE_PEER(cli, "claude");
    (void)cli;  // capture.py finds it the same way
    auto python = system::process::find_executable("python3", std::getenv("PATH") ? std::getenv("PATH") : "", "/");
    if (!python) GTEST_SKIP() << "python3 is needed for the model stand-in";
    const std::filesystem::path out = morvellan_test::test_dir() / "captured";
    std::filesystem::create_directories(out);
    system::process::Command command;
    command.program = python->string();
    command.args = {(kFixtures / "capture.py").string()};
    command.set_env("MORVELLAN_CAPTURE_DIR", out.string());
    command.stdout_stream = system::process::NullStream{};
    auto status = system::process::run_to_exit(command);
    MV_ASSERT_OK(status);
    ASSERT_TRUE(status->success());
    expect_text_turn(parse_fixture("text_turn", out));
    expect_bash_asking(parse_fixture("bash_asking", out));
    expect_hook_denied(parse_fixture("hook_denied", out));
    expect_interrupt(parse_fixture("interrupt", out));
    expect_unknown_resume(parse_fixture("unknown_resume", out));
    expect_thinking(parse_fixture("thinking", out));
    expect_overloaded(parse_fixture("overloaded", out));
    expect_compact_goal(parse_fixture("compact_goal", out));
    expect_subagent(parse_fixture("subagent", out), out);
    expect_tasks(parse_fixture("tasks", out));
    expect_refusal(parse_fixture("refusal", out));
}

}  // namespace
}  // namespace morvellan_server::provider::claude::parse
