#include "orchestration/output/ingest/repeat_guard.h"

#include <gtest/gtest.h>

namespace morvellan_server::orchestration::output::ingest {
namespace {

struct Step {
    std::string name = "Bash";
    std::string summary = "ls";
    bool failed = false;
    std::optional<std::string> output = "a b";
    bool file_change = false;  // a file changes while the call runs
};

// The guard's answer for each finished call, "" for none.
std::vector<std::string> run(const std::vector<Step>& steps) {
    RepeatGuard guard;
    std::vector<std::string> answers;
    int id = 0;
    for (const auto& step : steps) {
        const std::string call_id = "t" + std::to_string(++id);
        guard.tool_started({.id = call_id, .name = step.name, .summary = step.summary});
        if (step.file_change) guard.file_changed();
        answers.push_back(guard.tool_finished(call_id, step.failed, step.output).value_or(""));
    }
    return answers;
}

std::vector<std::string> expect(std::size_t count, std::vector<std::pair<std::size_t, std::string>> named) {
    std::vector<std::string> out(count);
    for (auto& [at, name] : named) out[at] = name;
    return out;
}

TEST(RepeatGuard, TheEighthNamesTheToolTheNinthNothing) {
    EXPECT_EQ(run(std::vector<Step>(9)), expect(9, {{7, "Bash"}}));
}

TEST(RepeatGuard, WhatRestartsTheRun) {
    std::vector<Step> different(10);
    different[3].output = "other";  // runs of 3, 1, then 6
    EXPECT_EQ(run(different), expect(10, {}));

    std::vector<Step> changed(12);
    changed[2].file_change = true;  // the run starts over after it: 8 more from index 3
    EXPECT_EQ(run(changed), expect(12, {{10, "Bash"}}));

    std::vector<Step> mixed(9);
    mixed[4].failed = true;
    EXPECT_EQ(run(mixed), expect(9, {}));

    std::vector<Step> failing(8, Step{.failed = true});
    failing[3].file_change = true;  // a failed call after a change counts as usual
    EXPECT_EQ(run(failing), expect(8, {{7, "Bash"}}));

    std::vector<Step> summaries(8);
    summaries[5].summary = "ls -a";
    EXPECT_EQ(run(summaries), expect(8, {}));

    std::vector<Step> no_output(8, Step{.output = std::nullopt});
    EXPECT_EQ(run(no_output), expect(8, {{7, "Bash"}}));
}

TEST(RepeatGuard, UnknownAndRepeatedIds) {
    RepeatGuard guard;
    EXPECT_EQ(guard.tool_finished("nope", false, "x"), std::nullopt);
    guard.tool_started({.id = "t", .name = "Read", .summary = "a"});
    guard.tool_started({.id = "t", .name = "Bash", .summary = "b"});
    EXPECT_EQ(guard.calls.at("t").name, "Read");
}

}  // namespace
}  // namespace morvellan_server::orchestration::output::ingest
