#include "orchestration/changes/attribution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace morvellan_server::orchestration::changes {
namespace {

using namespace std::chrono_literals;

// Clocks the test moves by hand: monotonic instants and the wall clock, a second apart each.
struct HandClocks {
    Instant now = Instant(1000s);
    std::uint64_t wall_ms = 1'700'000'000'000;
    TrackerClocks clocks() {
        return TrackerClocks{[this] { return now; }, [this] { return wall_ms; }};
    }
    void advance(std::chrono::milliseconds by) {
        now += by;
        wall_ms += static_cast<std::uint64_t>(by.count());
    }
};

GitFileChange change(std::string path, std::string status = "modified", std::uint32_t additions = 1,
                     std::uint32_t deletions = 0) {
    return GitFileChange{std::move(path), std::move(status), additions, deletions, false};
}

types::ToolCall tool(std::string name, std::string summary) {
    types::ToolCall call;
    call.id = "t";
    call.name = std::move(name);
    call.summary = std::move(summary);
    return call;
}

// One turn's tracker with its clocks, and the watcher's hand-over as the project watching does it.
struct Turn {
    HandClocks time;
    ChangeTracker tracker;
    explicit Turn(std::vector<GitFileChange> baseline = {}) : tracker(std::move(baseline), time.clocks()) {}
    Turn(const Turn&) = delete;
};

// The watcher's batch handed to every turn: records, claims, decisions; the paths each turn takes.
std::vector<std::vector<std::string>> hand_over(std::vector<Turn*> turns, const std::vector<GitFileChange>& current,
                                                const std::vector<BatchEntry>& batch) {
    std::vector<std::vector<ClaimRecord>> records;
    for (Turn* turn : turns) records.push_back(unattributed_paths(turn->tracker, current, batch, {}));
    const auto decisions = resolve_claims(records);
    std::vector<std::vector<std::string>> taken(turns.size());
    for (std::size_t t = 0; t < turns.size(); ++t)
        for (std::size_t r = 0; r < records[t].size(); ++r) {
            turns[t]->tracker.record_changes(records[t][r], decisions[t][r]);
            if (decisions[t][r] == Claim::Turn) taken[t].push_back(records[t][r].path);
        }
    return taken;
}

using Paths = std::vector<std::string>;

TEST(ChangeAttribution, ToolPathsByName) {
    struct Case {
        std::string name;
        std::string summary;
        ToolPaths paths;
    };
    const std::vector<Case> cases = {
        {"LS", "src", ListedPaths{}},
        {"Read", "a.c", ListedPaths{}},
        {"Grep", "x", ListedPaths{}},
        {"Glob", "*.c", ListedPaths{}},
        {"WebFetch", "https://x", ListedPaths{}},
        {"WebSearch", "q", ListedPaths{}},
        {"TodoWrite", "a.c", ListedPaths{}},
        {"BashOutput", "a.c", ListedPaths{}},
        {"NotebookRead", "n.ipynb", ListedPaths{}},
        {"Edit", "a.c", ListedPaths{{"a.c"}}},
        {"Write", "a.c, b/c.c", ListedPaths{{"a.c", "b/c.c"}}},
        {"MultiEdit", "a,b.c, d", ListedPaths{{"a,b.c", "d"}}},
        {"NotebookEdit", "n.ipynb, ", ListedPaths{{"n.ipynb", ""}}},
        {"Edit", "", UnlistedPaths{""}},
        {"Bash", "rm a.c, b.c", UnlistedPaths{"rm a.c, b.c"}},
        {"edit", "a.c", UnlistedPaths{"a.c"}},
        {"mcp__fs__write", "", UnlistedPaths{""}},
    };
    for (const Case& c : cases) EXPECT_EQ(tool_paths(tool(c.name, c.summary)), c.paths) << c.name << " " << c.summary;
}

TEST(ChangeAttribution, NamingEditTakesItsPath) {
    Turn turn;
    turn.tracker.tool_started("e", std::nullopt, tool_paths(tool("Edit", "src/a.c")));
    turn.time.advance(100ms);
    const std::vector<GitFileChange> now = {change("src/a.c")};
    const auto records = unattributed_paths(turn.tracker, now, {{"src/a.c", turn.time.now}}, {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(hand_over({&turn}, now, {{"src/a.c", turn.time.now}}), (std::vector<Paths>{{"src/a.c"}}));
    EXPECT_EQ(turn.tracker.tool_finished("e"), Paths{});
    // The reply lists it from here on.
    EXPECT_EQ(unattributed_paths(turn.tracker, now, {}, {"src/a.c"}).size(), 0u);
}

TEST(ChangeAttribution, UnnamedWriteIsOneTurnsUnlessContested) {
    Turn one;
    one.tracker.tool_started("b", std::nullopt, tool_paths(tool("Bash", "make")));
    one.time.advance(10ms);
    const std::vector<GitFileChange> now = {change("out/x.o", "untracked")};
    const std::vector<BatchEntry> batch = {{"out", one.time.now}};
    EXPECT_EQ(unattributed_paths(one.tracker, now, batch, {}).at(0).level, 1);
    EXPECT_EQ(hand_over({&one}, now, batch), (std::vector<Paths>{{"out/x.o"}}));

    // Three turns. "solo.txt" changed while only a's tool ran; a and b could both have written
    // "both.txt" without naming it; a names "named.txt", which b only could have written; c's Read
    // never claims anything.
    Turn a, b, c;
    const Instant start = a.time.now;
    a.tracker.tool_started("1", std::nullopt, tool_paths(tool("Bash", "cp x named.txt")));
    for (Turn* t : {&a, &b, &c}) t->time.advance(5ms);
    b.tracker.tool_started("2", std::nullopt, tool_paths(tool("Bash", "npm run build")));
    c.tracker.tool_started("3", std::nullopt, tool_paths(tool("Read", "both.txt")));
    for (Turn* t : {&a, &b, &c}) t->time.advance(5ms);
    const std::vector<GitFileChange> shared = {change("both.txt"), change("named.txt"), change("solo.txt")};
    const std::vector<BatchEntry> seen = {
        {"both.txt", start + 6ms}, {"named.txt", start + 6ms}, {"solo.txt", start + 2ms}};
    EXPECT_EQ(hand_over({&a, &b, &c}, shared, seen), (std::vector<Paths>{{"named.txt", "solo.txt"}, {}, {}}));
    for (Turn* t : {&a, &b}) EXPECT_TRUE(t->tracker.is_excluded("both.txt"));
    EXPECT_TRUE(b.tracker.is_excluded("named.txt"));
    EXPECT_TRUE(b.tracker.is_pending("solo.txt"));
    for (const char* path : {"both.txt", "named.txt", "solo.txt"}) EXPECT_TRUE(c.tracker.is_pending(path)) << path;
    EXPECT_EQ(a.tracker.turn_changes(shared), (Paths{"named.txt", "solo.txt"}));
    EXPECT_EQ(b.tracker.turn_changes(shared), Paths{});
    EXPECT_EQ(c.tracker.turn_changes(shared), Paths{});
}

TEST(ChangeAttribution, WindowEndsASecondAfterTheFinish) {
    Turn turn;
    turn.tracker.tool_started("w", std::nullopt, tool_paths(tool("Write", "late.txt, later.txt")));
    turn.time.advance(1s);
    EXPECT_EQ(turn.tracker.tool_finished("w"), Paths{});
    const Instant finished = turn.time.now;
    const std::vector<GitFileChange> now = {change("late.txt"), change("later.txt")};
    const std::vector<BatchEntry> batch = {{"late.txt", finished + 500ms}, {"later.txt", finished + 1500ms}};
    turn.time.advance(2s);
    EXPECT_EQ(hand_over({&turn}, now, batch), (std::vector<Paths>{{"late.txt"}}));
    EXPECT_TRUE(turn.tracker.is_pending("later.txt"));
    EXPECT_EQ(turn.tracker.turn_changes(now), Paths{"late.txt"});
}

TEST(ChangeAttribution, PendingUntilAWindowCoversIt) {
    Turn turn;
    const Instant changed = turn.time.now;
    const std::uint64_t changed_wall = turn.time.wall_ms;
    const std::vector<GitFileChange> now = {change("gen.c", "untracked")};
    turn.time.advance(3s);
    EXPECT_EQ(hand_over({&turn}, now, {{"gen.c", changed}}), std::vector<Paths>(1));
    EXPECT_TRUE(turn.tracker.is_pending("gen.c"));
    // A tool that started after the change covers nothing; one whose start event came late but
    // whose startedAt lies before the change takes it when it finishes.
    turn.tracker.tool_started("after", std::nullopt, UnlistedPaths{"ls"});
    turn.time.advance(10ms);
    EXPECT_EQ(turn.tracker.tool_finished("after"), Paths{});
    turn.tracker.tool_started("read", changed_wall - 100, tool_paths(tool("Read", "gen.c")));
    EXPECT_EQ(turn.tracker.tool_finished("read"), Paths{});
    turn.tracker.tool_started("early", changed_wall - 100, UnlistedPaths{"codegen"});
    turn.tracker.tool_started("early", std::nullopt, UnlistedPaths{"second start"});
    turn.time.advance(10ms);
    EXPECT_EQ(turn.tracker.tool_finished("early"), Paths{"gen.c"});
    EXPECT_FALSE(turn.tracker.is_pending("gen.c"));
    EXPECT_EQ(turn.tracker.tool_finished("early"), Paths{});
    EXPECT_EQ(turn.tracker.tool_finished("never-started"), Paths{});
}

TEST(ChangeAttribution, SecondStartKeepsTheFirst) {
    Turn turn;
    const Instant changed = turn.time.now;
    turn.time.advance(2s);
    turn.tracker.tool_started("t", turn.time.wall_ms - 3000, UnlistedPaths{"x"});
    // Started, by its own clock, before the change: the change was the tool's.
    turn.tracker.tool_started("t", std::nullopt, UnlistedPaths{"x"});
    EXPECT_EQ(turn.tracker.level_at("f.txt", changed), 1);
    // A startedAt far before the clock's origin starts it now.
    Turn early;
    early.tracker.tool_started("t", 0, UnlistedPaths{"f.txt"});
    EXPECT_EQ(early.tracker.level_at("f.txt", early.time.now - 1ms), 0);
    EXPECT_EQ(early.tracker.level_at("f.txt", early.time.now), 2);
    EXPECT_EQ(early.tracker.level_at("dir/f.txt", early.time.now), 2);
    EXPECT_EQ(early.tracker.level_at("g.txt", early.time.now), 1);
}

TEST(ChangeAttribution, TurnChangesAgainstTheBaseline) {
    Turn turn({change("was-dirty.c", "modified", 3, 1), change("same.c", "modified", 2, 2), change("gone.c")});
    EXPECT_EQ(turn.tracker.turn_changes(
                  {change("was-dirty.c", "modified", 3, 1), change("same.c", "modified", 2, 2), change("gone.c")}),
              Paths{});
    // was-dirty.c put back to its committed state, same.c edited and put back exactly, gone.c's
    // counts changed, a new file; the staged flag alone is no change.
    GitFileChange staged = change("same.c", "modified", 2, 2);
    staged.staged = true;
    EXPECT_EQ(turn.tracker.turn_changes({staged, change("gone.c", "modified", 2, 0), change("new.c", "untracked")}),
              (Paths{"gone.c", "new.c", "was-dirty.c"}));
    // The tracker was re-based: nothing since.
    EXPECT_EQ(turn.tracker.turn_changes({staged, change("gone.c", "modified", 2, 0), change("new.c", "untracked")}),
              Paths{});
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes
