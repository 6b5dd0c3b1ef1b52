#include "logging/files/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/thread_log/thread_log.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvellan_server;
using namespace morvellan_server::logging::files;
using logging::LogLevel;
using types::AgentKind;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The part of a line after its time stamp.
std::string tail(const std::string& line) { return line.size() > 24 ? line.substr(24) : line; }

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class Sink : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder); }
    fs::path folder = morvellan_test::test_dir() / "launch";
    logging::thread_log::ThreadLog chats;
};

TEST_F(Sink, FileChosenByAgentKind) {
    LogSink sink("agents.log", &chats);
    MV_ASSERT_OK(sink.start(folder));
    sink.set_level(LogLevel::Info);
    LogContext codex;
    codex.agent_kind = AgentKind::Codex;
    codex.process_id = 7;
    sink.log(LogLevel::Warning, "stderr", codex, text_body("codex says hi"));
    sink.log(LogLevel::Info, "", {}, text_body("no kind"));
    sink.log(LogLevel::Debug, "", {}, text_body("above the level"));
    sink.flush();
    EXPECT_EQ(read(folder / "agent-codex.log").substr(24), "[warning] [pid 7] stderr: codex says hi\n");
    EXPECT_EQ(read(folder / "agents.log").substr(24), "[info] no kind\n");
    EXPECT_EQ(agent_file_name(AgentKind::OpenCode, "x.log"), "agent-opencode.log");
    EXPECT_EQ(agent_file_name(AgentKind::Antigravity, "x.log"), "agent-antigravity.log");
}

TEST_F(Sink, OffWritesNothingAndUnstartedDropsEverything) {
    LogSink off("window.log", &chats);
    MV_ASSERT_OK(off.start(folder));
    off.log(LogLevel::Error, "", {}, text_body("error at off"));
    off.log_agent_output("out", {}, "an error line");
    off.flush();
    EXPECT_FALSE(fs::exists(folder / "window.log"));

    LogSink never("imports.log", &chats);
    never.set_level(LogLevel::Trace);
    never.log(LogLevel::Error, "", {}, text_body("dropped"));
    never.write_agent_file(LogLevel::Error, "", {}, text_body("dropped"));
    never.flush();
    EXPECT_FALSE(never.started());
    EXPECT_FALSE(fs::exists(folder / "imports.log"));
}

TEST_F(Sink, AgentOutputByLevel) {
    LogSink sink("agents.log", &chats);
    MV_ASSERT_OK(sink.start(folder));
    const std::string failed_json = R"({"type":"result","is_error":true,"note":"Failed"})";
    const std::string plain_json = R"({"type":"assistant","text":"hello"})";

    sink.set_level(LogLevel::Info);
    sink.log_agent_output("out", {}, "all is well");
    sink.log_agent_output("out", {}, "Failed to read");  // mentions an error, but shows none
    sink.log_agent_output("out", {}, failed_json);
    sink.set_level(LogLevel::Debug);
    sink.log_agent_output("out", {}, plain_json);
    sink.log_agent_output("in", {}, "plain text");
    sink.set_level(LogLevel::Trace);
    sink.log_agent_output("out", {}, plain_json);
    sink.flush();
    std::vector<std::string> got;
    for (const auto& l : lines(folder / "agents.log")) got.push_back(tail(l));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "[error] out: " + failed_json,
                       R"([debug] out: {"type":"assistant","text":"<5 chars>"})",
                       "[debug] in: <10 chars>",
                       "[trace] out: " + plain_json,
                   }));
}

TEST_F(Sink, EntriesNamingAChatAreCopiedToTheChatLog) {
    MV_ASSERT_OK(chats.start(folder));
    chats.set_level(LogLevel::Debug);
    LogSink sink("agents.log", &chats);
    MV_ASSERT_OK(sink.start(folder));
    sink.set_level(LogLevel::Info);
    LogContext ctx;
    ctx.chat_id = "chat1";
    ctx.agent_kind = AgentKind::Claude;
    sink.log(LogLevel::Warning, "stderr", ctx, text_body("disk almost full"));
    // The chat log takes debug; the sink at info does not.
    sink.log_agent_output("out", ctx, R"({"type":"assistant","text":"hi"})");
    sink.flush();
    chats.flush();
    EXPECT_EQ(lines(folder / "agent-claude.log").size(), 1u);
    const auto chat = lines(folder / "chat-chat1.log");
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(tail(chat[0]), "[warning] [thread chat1] stderr: disk almost full");
    EXPECT_EQ(tail(chat[1]), R"([debug] [thread chat1] out: {"type":"assistant","text":"<2 chars>"})");
}

// A byte that is not UTF-8 just before or inside a secret must not hide it from the rules, on the
// sink's file and on the chat log alike.
TEST_F(Sink, AStrayByteBeforeASecretDoesNotHideIt) {
    MV_ASSERT_OK(chats.start(folder));
    chats.set_level(LogLevel::Trace);
    LogSink sink("agents.log", &chats);
    MV_ASSERT_OK(sink.start(folder));
    sink.set_level(LogLevel::Trace);
    LogContext ctx;
    ctx.chat_id = "chat1";
    sink.log(LogLevel::Warning, "stderr", ctx, text_body("password=\xffhunter2secret"));
    sink.log(LogLevel::Warning, "stderr", ctx, text_body("https://ana:\xfehunter2secret@example.com/"));
    sink.log_agent_output("out", ctx, "{\"cmd\":\"login --token=\xc3hunter2secret\"}");
    sink.flush();
    chats.flush();
    const std::vector<std::string> expected = {
        "[warning] [thread chat1] stderr: password=[REDACTED]",
        "[warning] [thread chat1] stderr: https://[REDACTED]@example.com/",
        R"([trace] [thread chat1] out: {"cmd":"login --token=[REDACTED]"})",
    };
    for (const fs::path& file : {folder / "agents.log", folder / "chat-chat1.log"}) {
        const std::string text = read(file);
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << file << ":\n" << text;
        std::vector<std::string> got;
        for (const auto& l : lines(file)) got.push_back(tail(l));
        EXPECT_EQ(got, expected) << file;
    }
}

TEST_F(Sink, SecondStartStartsNoThread) {
    LogSink sink("agents.log", &chats);
    const int before = thread_count();
    MV_ASSERT_OK(sink.start(folder));
    const int after_first = thread_count();
    MV_ASSERT_OK(sink.start(morvellan_test::test_dir() / "other"));
    EXPECT_GT(after_first, before);
    EXPECT_EQ(thread_count(), after_first);
    sink.set_level(LogLevel::Info);
    sink.log(LogLevel::Info, "", {}, text_body("x"));
    sink.flush();
    EXPECT_TRUE(fs::exists(folder / "agents.log"));
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "other"));
}

TEST_F(Sink, ProcessWideSinksStartOff) {
    for (LogSink* s : {&agents_sink(), &window_sink(), &imports_sink()}) {
        EXPECT_EQ(s->level(), LogLevel::Off);
        EXPECT_FALSE(s->started());
    }
    EXPECT_EQ(agents_sink().default_file_name(), "agents.log");
    EXPECT_EQ(window_sink().default_file_name(), "window.log");
    EXPECT_EQ(imports_sink().default_file_name(), "imports.log");
}

// The writer is stuck opening its file (a FIFO nobody reads yet) while eight producers log a
// million entries: every producer finishes, the entries the channel could hold (8 MiB) arrive,
// each producer's in the order sent, and the line logged after them says how many were dropped.
TEST_F(Sink, ManyProducersNeverWaitOnTheFileAndLoseNothingUncounted) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 125000;
    ASSERT_EQ(::mkfifo((folder / "agents.log").c_str(), 0600), 0);
    auto sink = std::make_unique<LogSink>("agents.log", &chats, UINT64_MAX);
    MV_ASSERT_OK(sink->start(folder));
    sink->set_level(LogLevel::Info);

    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                sink->log(LogLevel::Info, "", {}, text_body(std::to_string(t) + " " + std::to_string(i)));
            finished.fetch_add(1);
        });
    }
    for (auto& p : producers) p.join();
    EXPECT_EQ(finished.load(), kThreads);

    std::string received;
    std::thread reader([&] {
        const int fd = ::open((folder / "agents.log").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    });
    sink->flush();
    sink->log(LogLevel::Info, "", {}, text_body("after"));
    sink->flush();
    sink.reset();  // closes the FIFO, so the reader sees its end
    reader.join();

    std::vector<std::string> got;
    std::istringstream in(received);
    for (std::string line; std::getline(in, line);) got.push_back(tail(line));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.back(), "[info] after");
    std::vector<int> next(kThreads, 0);
    std::size_t kept = 0;
    bool in_order = true;
    for (std::size_t n = 0; n + 2 < got.size(); ++n) {
        const std::string body = got[n].substr(got[n].find("] ") + 2);
        const int t = std::stoi(body);
        const int i = std::stoi(body.substr(body.find(' ') + 1));
        if (t < 0 || t >= kThreads || next[t] > i)
            in_order = false;
        else
            next[t] = i + 1;
        ++kept;
    }
    EXPECT_TRUE(in_order);
    constexpr std::size_t kTotal = static_cast<std::size_t>(kThreads) * kPerThread;
    EXPECT_EQ(got[got.size() - 2], "[warning] " + std::to_string(kTotal - kept) + " log entries dropped");
    // Each entry costs its record and its few bytes of text.
    EXPECT_LE(kept * sizeof(LogEntry), logging::kChannelBytes);
    EXPECT_GT(kept * (sizeof(LogEntry) + 128), logging::kChannelBytes);
}

}  // namespace
