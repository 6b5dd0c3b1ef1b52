#include "logging/thread_log/thread_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/thread_log/chat_file.h"
#include "support/fifo_reader.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvellan_server;
using namespace morvellan_server::logging::thread_log;
using logging::LogLevel;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 24 ? line.substr(24) : line);
    return out;
}

// Descriptors of this process open on files in `folder`.
int open_in(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.parent_path() == folder) ++n;
    }
    return n;
}

class ChatLog : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder); }
    void start(LogLevel level = LogLevel::Debug) {
        MV_ASSERT_OK(log.start(folder));
        log.set_level(level);
    }
    fs::path chat_file(const std::string& id) const { return folder / ("chat-" + id + ".log"); }

    fs::path folder = morvellan_test::test_dir() / "logs" / "20250102T030405";
    ThreadLog log;
};

TEST_F(ChatLog, HeldInMemoryUntilTheFirstWarningThenEverything) {
    start();
    log.log_text(LogLevel::Info, "c1", "chat", "created");
    log.log_text(LogLevel::Debug, "c1", "chat", "details");
    log.log_text(LogLevel::Trace, "c1", "chat", "above the level");
    log.flush();
    EXPECT_FALSE(fs::exists(chat_file("c1")));
    log.log_text(LogLevel::Warning, "c1", "chat", "slow answer");
    log.log_text(LogLevel::Info, "c1", "chat", "after");
    log.flush();
    EXPECT_EQ(lines(read(chat_file("c1"))),
              (std::vector<std::string>{"[info] [thread c1] chat: created", "[debug] [thread c1] chat: details",
                                        "[warning] [thread c1] chat: slow answer", "[info] [thread c1] chat: after"}));
}

// The writer held still on its first file (a FIFO nobody reads yet) while two producers log at
// once: what passes the budget is dropped without a wait, and the chat's next line says how many.
TEST_F(ChatLog, AStalledWriterDropsPastTheBudgetAndSaysHowMany) {
    constexpr std::size_t kBudget = 256 * 1024;
    constexpr int kEach = 2000;
    const std::string body(1000, 'x');
    morvellan_test::FifoReader fifo(chat_file("c1"));
    {
        ThreadLog stalled(kBudget);
        MV_ASSERT_OK(stalled.start(folder));
        stalled.set_level(LogLevel::Debug);
        stalled.log_text(LogLevel::Warning, "c1", "chat", "first");
        std::vector<std::thread> producers;
        for (const char* who : {"a", "b"}) {
            producers.emplace_back([&, who] {
                for (int i = 0; i < kEach; ++i) stalled.log_text(LogLevel::Debug, "c1", who, body);
            });
        }
        for (auto& t : producers) t.join();
        fifo.start();
        stalled.flush();
        stalled.log_text(LogLevel::Info, "c1", "chat", "after");
        stalled.flush();
    }
    const std::vector<std::string> got = lines(fifo.finish());
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), "[warning] [thread c1] chat: first");
    EXPECT_EQ(got.back(), "[info] [thread c1] chat: after");
    std::size_t kept = 0;
    for (const std::string& line : got) {
        kept += line == "[debug] [thread c1] a: " + body || line == "[debug] [thread c1] b: " + body;
    }
    EXPECT_EQ(kept + 3, got.size());
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept * body.size(), kBudget);
    EXPECT_GT((kept + 1) * 2 * body.size(), kBudget);
    EXPECT_EQ(got[got.size() - 2],
              "[warning] [thread c1] " + std::to_string(2 * kEach - kept) + " log entries dropped");
}

TEST_F(ChatLog, HeldLinesKeepTheNewest512KiB) {
    start();
    // Each line is 1024 bytes with its line feed: 600 of them, of which the newest 512 fit.
    const std::string prefix = "[info] [thread c2] chat: ";
    for (int i = 0; i < 600; ++i) {
        std::string text = std::to_string(i) + " ";
        text.resize(1023 - 24 - prefix.size(), 'p');
        log.log_text(LogLevel::Info, "c2", "chat", text);
    }
    log.log_text(LogLevel::Error, "c2", "chat", "failed");
    log.flush();
    const auto got = lines(read(chat_file("c2")));
    // The error line is held too before the file opens, so it pushes out one more.
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(got.front().substr(0, prefix.size() + 4), prefix + "89 p");
    EXPECT_EQ(got.back(), "[error] [thread c2] chat: failed");
}

TEST_F(ChatLog, OffWritesNothingButAHeaderStillMakesTheFile) {
    start(LogLevel::Off);
    log.log_text(LogLevel::Error, "c3", "chat", "nothing");
    log.flush();
    EXPECT_FALSE(fs::exists(chat_file("c3")));
    auto path = log.write_header("c3", "Support report");
    MV_ASSERT_OK(path);
    EXPECT_EQ(*path, chat_file("c3"));
    EXPECT_EQ(read(*path), "Support report\n== Chat log ==\n");
}

TEST_F(ChatLog, UnusableIdsGetNoFile) {
    start();
    for (const std::string& id : std::vector<std::string>{"a/b", "a\\b", "..", "a.b", "", std::string("a\0b", 3)}) {
        log.log_text(LogLevel::Error, id, "chat", "x");
        auto answer = log.write_header(id, "h");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Not a chat: " + id);
    }
    log.flush();
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ChatLog, HomeBecomesTilde) {
    const std::string home = std::getenv("HOME");
    start();
    log.log_text(LogLevel::Warning, "c4", "chat", "opened " + home + "/project and " + home);
    log.flush();
    EXPECT_EQ(lines(read(chat_file("c4"))),
              (std::vector<std::string>{"[warning] [thread c4] chat: opened ~/project and ~"}));
}

TEST_F(ChatLog, OneCharacterHomeReplacesNothing) {
    setenv("HOME", "/", 1);
    start();
    log.log_text(LogLevel::Warning, "c5", "chat", "in /usr/bin");
    log.flush();
    EXPECT_EQ(lines(read(chat_file("c5"))), (std::vector<std::string>{"[warning] [thread c5] chat: in /usr/bin"}));
}

// A log part of `size` bytes made of 100-byte lines.
std::string log_part(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(99, '.');
        out += line + "\n";
    }
    out.resize(size);
    out.back() = '\n';
    return out;
}

TEST_F(ChatLog, AFilePast4MiBIsCutBackBeforeTheNextLine) {
    const std::string header = "Report\n== Chat log ==\n";
    const std::string past = log_part(4194305 - header.size());
    const std::string at_limit = log_part(4194304 - header.size());
    std::ofstream(chat_file("big"), std::ios::binary) << header << past;
    std::ofstream(chat_file("edge"), std::ios::binary) << header << at_limit;
    start();
    log.log_text(LogLevel::Warning, "big", "chat", "next");
    log.log_text(LogLevel::Warning, "edge", "chat", "next");
    log.flush();

    const std::string big = read(chat_file("big"));
    const std::string_view tail = std::string_view(past).substr(past.size() - 2097152);
    const std::string kept(tail.substr(tail.find('\n') + 1));
    EXPECT_EQ(big.substr(0, header.size()), header);
    EXPECT_EQ(big.substr(header.size(), kept.size()), kept);
    EXPECT_EQ(lines(big.substr(header.size() + kept.size())),
              (std::vector<std::string>{"[warning] [thread big] chat: next"}));

    EXPECT_EQ(fs::file_size(chat_file("edge")), 4194304u + 24 + 35);
    // No temporary is left beside them.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 2);
}

TEST_F(ChatLog, HeaderReplacesTheOldOneAndKeepsTheLines) {
    std::ofstream(chat_file("h1")) << "Old report\nmore\n== Chat log ==\nline a\nline b\n";
    std::ofstream(chat_file("h2")) << "line c\nline d\n";
    start();
    MV_ASSERT_OK(log.write_header("h1", "New report"));
    MV_ASSERT_OK(log.write_header("h2", "Report"));
    log.log_text(LogLevel::Info, "h1", "chat", "after");
    log.flush();
    EXPECT_EQ(read(chat_file("h1")).substr(0, 40), "New report\n== Chat log ==\nline a\nline b\n");
    EXPECT_EQ(lines(read(chat_file("h1"))).back(), "[info] [thread h1] chat: after");
    EXPECT_EQ(read(chat_file("h2")), "Report\n== Chat log ==\nline c\nline d\n");
}

TEST_F(ChatLog, AFailedRewriteIsReportedAndLeavesNoTemporary) {
    fs::create_directory(chat_file("dir"));
    start();
    auto answer = log.write_header("dir", "h");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Could not write " + chat_file("dir").string() + ": Is a directory (os error 21)");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(ChatLog, AtMost32FilesStayOpen) {
    start();
    for (int i = 0; i < 32; ++i) log.log_text(LogLevel::Warning, "k" + std::to_string(i), "chat", "w");
    log.flush();
    EXPECT_EQ(open_in(folder), 32);
    log.log_text(LogLevel::Warning, "k32", "chat", "w");
    log.flush();
    EXPECT_EQ(open_in(folder), 0);
    // A closed file opens again for its next line.
    log.log_text(LogLevel::Info, "k0", "chat", "again");
    log.flush();
    EXPECT_EQ(lines(read(chat_file("k0"))).back(), "[info] [thread k0] chat: again");
}

TEST_F(ChatLog, EarlierLaunches) {
    const fs::path logs = folder.parent_path();
    for (const char* launch : {"20250101T000000", "20250101T120000", "20250101T180000"})
        fs::create_directories(logs / launch);
    std::ofstream(logs / "20250101T000000" / "chat-e1.log") << "x\n";
    std::ofstream(logs / "20250101T180000" / "chat-e1.log") << "y\n";
    fs::create_directories(logs / "20250101T060000" / "chat-e1.log");  // a folder, not a file
    std::ofstream(chat_file("e1")) << "current\n";
    EXPECT_TRUE(log.earlier_chat_logs("e1").empty());  // not started: no folder
    start();
    EXPECT_EQ(log.earlier_chat_logs("e1"), (std::vector<fs::path>{logs / "20250101T000000" / "chat-e1.log",
                                                                  logs / "20250101T180000" / "chat-e1.log"}));
}

TEST(ChatFile, SplitAndKeep) {
    auto s = split_header("Head\nmore\n== Chat log ==\nrest\n== Chat log ==\n");
    ASSERT_TRUE(s.header);
    EXPECT_EQ(*s.header, "Head\nmore\n== Chat log ==\n");
    EXPECT_EQ(s.log, "rest\n== Chat log ==\n");
    s = split_header("== Chat log ==\nno line break before the marker\n");
    EXPECT_FALSE(s.header);
    EXPECT_EQ(keep_tail("aaaa\nbbbb\ncccc\n", 7), "cccc\n");
    EXPECT_EQ(keep_tail("short\n", 10), "short\n");
    EXPECT_EQ(keep_tail(std::string(3000000, 'x'), 2097152), "");
}

TEST(ChatLogProcess, NotStartedDropsAndRefuses) {
    EXPECT_EQ(process_log().level(), LogLevel::Off);
    log_text(LogLevel::Error, "c", "chat", "dropped");
    EXPECT_FALSE(write_header("c", "h"));
    EXPECT_EQ(write_header("c", "h").error(), "There are no logs yet");
    EXPECT_TRUE(earlier_chat_logs("c").empty());
}

}  // namespace
