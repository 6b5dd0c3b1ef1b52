// The Codex reader over session files made by the test: the newest report wins, read backwards
// from each file's end without ever reading a file whole.
#include "usage/codex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::usage::codex {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedEnv;
using types::UsageWindow;

constexpr std::uint64_t kEvent = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z
constexpr std::string_view kStamp = "2026-01-01T00:00:00.000Z";

std::string report(const std::string& primary, const std::string& secondary = "",
                   const std::string& plan = R"("plus")") {
    std::string limits = R"({"primary":)" + primary;
    if (!secondary.empty()) limits += R"(,"secondary":)" + secondary;
    limits += R"(,"plan_type":)" + plan + "}";
    return R"({"timestamp":")" + std::string(kStamp) +
           R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":)" + limits + "}}";
}

const std::string kUsual = report(R"({"used_percent":40.0,"window_minutes":300,"resets_at":1767236400})",
                                  R"({"used_percent":10,"window_minutes":10080,"resets_in_seconds":3600})");
const std::string kOther = report(R"({"used_percent":7,"window_minutes":90})", "", "null");

class UsageCodex : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& bytes, int age_s = 0) {
        const fs::path path = sessions_ / "2026/01/01" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        age(path, age_s);
        return path;
    }
    void age(const fs::path& path, int age_s) {
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::seconds(age_s));
    }
    Reading read(std::uint64_t now = kEvent) {
        return read_usage(
            types::UsageSnapshot{.kind = types::AgentKind::Codex},
            Clocks{.monotonic = [] { return std::chrono::steady_clock::now(); }, .wall_ms = [now] { return now; }});
    }
    types::UsageSnapshot snapshot(std::uint64_t now = kEvent) {
        Reading r = read(now);
        if (auto* f = std::get_if<UsageFailure>(&r)) {
            ADD_FAILURE() << f->message;
            return {};
        }
        return std::get<types::UsageSnapshot>(r);
    }
    std::string message() {
        Reading r = read();
        return std::holds_alternative<UsageFailure>(r) ? std::get<UsageFailure>(r).message : "(a snapshot)";
    }

    fs::path home_ = morvellan_test::test_dir() / "codex-home";
    fs::path sessions_ = home_ / "sessions";
    ScopedEnv env_{"CODEX_HOME", home_.string()};
};

TEST_F(UsageCodex, TheLastLinesReportGivesBothWindowsAndItsTime) {
    file("rollout-a.jsonl", R"({"timestamp":"2025-12-31T00:00:00Z","type":"session_meta","payload":{}})"
                            "\n" +
                                kUsual + "\n");
    const auto got = snapshot();
    EXPECT_EQ(got.windows, (std::vector<UsageWindow>{
                               {.label = "Session (5h)", .usedPercent = 40, .resetsAt = 1'767'236'400'000},
                               {.label = "Weekly", .usedPercent = 10, .resetsAt = kEvent + 3'600'000},
                           }));
    EXPECT_EQ(got.plan, "plus");
    EXPECT_EQ(got.updatedAt, kEvent);
    // An hour after the event the weekly reset has passed: 0 % and no reset time.
    EXPECT_EQ(snapshot(kEvent + 3'600'000).windows[1], (UsageWindow{.label = "Weekly", .usedPercent = 0}));
    EXPECT_EQ(snapshot(kEvent + 3'599'999).windows[1].resetsAt, kEvent + 3'600'000);
}

TEST_F(UsageCodex, WindowsOfOneReport) {
    const auto limits = [](const std::string& window) { return json::parse(R"({"primary":)" + window + "}").value(); };
    const std::pair<std::string, std::optional<UsageWindow>> cases[] = {
        {R"({"used_percent":40,"window_minutes":300,"resets_at":1767225599})", UsageWindow{"Session (5h)", 0}},
        {R"({"used_percent":40,"window_minutes":300})", UsageWindow{"Session (5h)", 40}},
        {R"({"used_percent":5,"window_minutes":1440,"resets_at":"1767236400","resets_in_seconds":60})",
         UsageWindow{"1-day", 5, kEvent + 60'000}},
        {R"({"used_percent":5,"window_minutes":90,"resets_at":-3,"resets_in_seconds":1.5})", UsageWindow{"2h", 5}},
        {R"({"used_percent":5,"window_minutes":90,"resets_at":18446744073709551615})", UsageWindow{"2h", 5}},
        {R"({"used_percent":5,"window_minutes":90,"resets_in_seconds":18446744073709551615})", UsageWindow{"2h", 5}},
        {R"({"used_percent":"5","window_minutes":90})", std::nullopt},
        {R"({"used_percent":5,"window_minutes":90.0})", std::nullopt},
        {R"({"used_percent":5,"window_minutes":-90})", std::nullopt},
        {R"({"used_percent":5})", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& [window, expected] : cases)
        EXPECT_EQ(read_window(limits(window), kEvent, "primary", kEvent), expected) << window;
    EXPECT_EQ(read_window(limits("{}"), kEvent, "secondary", kEvent), std::nullopt);
}

TEST_F(UsageCodex, LinesThatDoNotQualifyArePassedOver) {
    const std::string no_primary = R"({"timestamp":"2026-01-02T00:00:00Z","payload":{"rate_limits":{"primary":null}}})";
    const std::string bad_stamp = report(R"({"used_percent":1,"window_minutes":60})");
    std::string stamped = bad_stamp;
    stamped.replace(stamped.find(kStamp), kStamp.size(), "yesterday");
    file("rollout.jsonl", kOther + "\n" +                  // the report
                              no_primary + "\n" +          // "rate_limits" without a primary
                              stamped + "\n" +             // a time stamp that does not parse
                              "\xff" + bad_stamp + "\n" +  // not UTF-8
                              bad_stamp + " trailing\n" +  // not one JSON value
                              R"({"timestamp":"2026-01-03T00:00:00Z","rate_limits":{}})"
                              "\n"  // not under payload
                              "\n  \t\r\n");
    const auto got = snapshot();
    EXPECT_EQ(got.windows, (std::vector<UsageWindow>{{.label = "2h", .usedPercent = 7}}));
    EXPECT_EQ(got.plan, std::nullopt);
    // White space around the value is allowed.
    file("rollout.jsonl", " \t" + kOther + " \r\n");
    EXPECT_EQ(snapshot().windows.size(), 1u);
}

TEST_F(UsageCodex, ALineAcrossTheChunkBoundaryIsReadWhole) {
    // The report starts 100 bytes before the last chunk and ends inside it.
    const std::string tail = std::string(1000, 'x') + "\n";
    const std::size_t before = kChunkBytes - tail.size() - kUsual.size() - 1 + 100;
    std::string head(before, 'y');
    head.back() = '\n';
    file("rollout.jsonl", head + kUsual + "\n" + tail);
    EXPECT_EQ(snapshot().windows.size(), 2u);
    // And one that ends exactly at the boundary, and a whole file of exactly one chunk.
    file("rollout.jsonl", std::string(1000, 'z') + "\n" + kOther + "\n" + std::string(kChunkBytes - 1, 'w') + "\n");
    EXPECT_EQ(snapshot().windows.size(), 1u);
}

TEST_F(UsageCodex, TheNewestFileWithAReportWinsWithinThirty) {
    file("newest.jsonl",
         R"({"timestamp":"2026-01-05T00:00:00Z","payload":{}})"
         "\n",
         0);
    file("older.jsonl", kOther + "\n", 10);
    file("oldest.jsonl", kUsual + "\n", 20);
    EXPECT_EQ(snapshot().windows.size(), 1u);
    fs::remove_all(sessions_);
    // 31 files where only the oldest has one; a FIFO and a link to one count too.
    file("report.jsonl", kUsual + "\n", 100);
    for (int i = 0; i < 28; ++i) file("empty-" + std::to_string(i) + ".jsonl", "{}\n", i);
    ASSERT_EQ(::mkfifo((sessions_ / "2026/01/01/fifo.jsonl").c_str(), 0600), 0);
    age(sessions_ / "2026/01/01/fifo.jsonl", 50);
    file("not-a-session.json", kUsual + "\n", 0);
    // A link to a FIFO outside the listing's names: its time is the FIFO's.
    ASSERT_EQ(::mkfifo((sessions_ / "pipe").c_str(), 0600), 0);
    age(sessions_ / "pipe", 60);
    fs::create_symlink(sessions_ / "pipe", sessions_ / "2026/01/01/link.jsonl");
    EXPECT_EQ(message(), "No usage reported yet — send a Codex message first");
    // One fewer and the report is among the thirty newest; the FIFO never blocked the reading.
    fs::remove(sessions_ / "2026/01/01/empty-0.jsonl");
    EXPECT_EQ(snapshot().windows.size(), 2u);
}

TEST_F(UsageCodex, HugeSparseAndUnbrokenFilesAreAnsweredWithoutAHang) {
    // 3 GB of hole after a report at the file's start.
    const fs::path sparse = file("sparse.jsonl", kUsual + "\n");
    ASSERT_EQ(::truncate(sparse.c_str(), 3'000'000'000LL), 0);
    age(sparse, 0);
    EXPECT_EQ(snapshot().windows.size(), 2u);
    // 20 MB without a line feed, holding the quoted word: passed over, never held whole.
    fs::remove(sparse);
    std::string unbroken;
    while (unbroken.size() < 20'000'000) unbroken += kUsual;
    file("unbroken.jsonl", unbroken, 0);
    file("older.jsonl", kOther, 5);  // one line, no line feed at all: still a line
    EXPECT_EQ(snapshot().windows, (std::vector<UsageWindow>{{.label = "2h", .usedPercent = 7}}));
}

TEST_F(UsageCodex, NoHomeOrNoSessions) {
    EXPECT_EQ(message(), "No usage reported yet — send a Codex message first");
    {
        ScopedEnv relative("CODEX_HOME", "relative/home");
        EXPECT_EQ(message(), "Codex home not found");
    }
}

}  // namespace
}  // namespace morvellan_server::usage::codex
