#include "terminal/pty/pty.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "terminal/pty/internal/output_queue.h"
#include "utf8/utf8.h"

namespace morvellan_server::terminal::pty {
namespace {

using morvellan_test::test_dir;
using namespace std::chrono_literals;

// Records what the threads hand over, in order.
class Recording : public SessionOutput {
public:
    void output(std::string text) override {
        std::lock_guard lock(mutex_);
        outputs_.push_back(std::move(text));
        events_.push_back("output");
    }
    void mark_exited() override {
        std::lock_guard lock(mutex_);
        events_.push_back("exited");
    }
    void finish(std::uint32_t id, std::optional<std::uint32_t> code) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back("finish");
            finish_id_ = id;
            code_ = code;
            finished_ = true;
            output_at_finish_ = joined_locked();
        }
        changed_.notify_all();
    }

    // Waits (generously) for the finish; false when it never came.
    bool wait_finished() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return finished_; });
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return joined_locked();
    }
    std::string output_at_finish() {
        std::lock_guard lock(mutex_);
        return output_at_finish_;
    }
    std::vector<std::string> outputs() {
        std::lock_guard lock(mutex_);
        return outputs_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<std::uint32_t> code() {
        std::lock_guard lock(mutex_);
        return code_;
    }
    std::uint32_t finish_id() {
        std::lock_guard lock(mutex_);
        return finish_id_;
    }

private:
    std::string joined_locked() const {
        std::string all;
        for (const std::string& text : outputs_) all += text;
        return all;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outputs_;
    std::vector<std::string> events_;
    std::string output_at_finish_;
    std::optional<std::uint32_t> code_;
    std::uint32_t finish_id_ = 0;
    bool finished_ = false;
};

// The live processes of a session.
std::vector<pid_t> session_members(pid_t session) {
    std::vector<pid_t> members;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        auto info = morvellan_test::proc_info(pid);
        if (info && info->session == session && info->state != 'Z' && info->state != 'X') members.push_back(pid);
    }
    if (dir) ::closedir(dir);
    return members;
}

launch::LaunchPlan sh(std::string script) {
    launch::LaunchPlan plan;
    plan.program = "/bin/sh";
    plan.args = {"-c", std::move(script)};
    plan.cwd = test_dir();
    plan.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", test_dir().string()}, {"LANG", "C.UTF-8"}};
    return plan;
}

// A shell on a pty with its threads running; ended with its whole tree when it goes, after which no
// process of its session may be left.
class Shell {
public:
    explicit Shell(const launch::LaunchPlan& plan, std::uint16_t cols = 80, std::uint16_t rows = 24) {
        auto opened = open_shell(plan, cols, rows);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        master_.emplace(std::move(opened.value().master));
        tree_ = opened.value().child.tree();
        pid_ = opened.value().child.pid();
        auto reader = master_->take_reader();
        auto writer = master_->take_writer();
        if (!reader || !writer) {
            ADD_FAILURE() << "no reader or writer";
            return;
        }
        writer_.emplace(std::move(writer).value());
        auto started = spawn_threads(7, recording_, std::move(reader).value(), std::move(opened.value().child));
        if (!started) ADD_FAILURE() << started.error();
    }
    ~Shell() {
        tree_.signal_tree(SIGKILL);
        recording_->wait_finished();
        writer_.reset();
        EXPECT_TRUE(wait_for([&] { return session_members(pid_).empty(); })) << "processes are left";
    }

    template <class Predicate>
    static bool wait_for(Predicate done) {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    Recording& recording() { return *recording_; }
    Master& master() { return *master_; }
    InputWriter& writer() { return *writer_; }
    pid_t pid() const { return pid_; }

private:
    std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
    std::optional<Master> master_;
    std::optional<InputWriter> writer_;
    system::process::TreeHandle tree_;
    pid_t pid_ = -1;
};

std::string run(const launch::LaunchPlan& plan, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    Shell shell(plan, cols, rows);
    EXPECT_TRUE(shell.recording().wait_finished());
    return shell.recording().output();
}

TEST(Pty, TheShellHasThePtyAsControllingTerminal) {
    const std::string out = run(sh("tty; : < /dev/tty && echo controlling"));
    EXPECT_TRUE(std::regex_search(out, std::regex("^/dev/pts/[0-9]+\r\ncontrolling\r\n$"))) << out;
}

TEST(Pty, SizeIsClamped) {
    EXPECT_EQ(run(sh("stty size"), 0, 0), "1 1\r\n");
    EXPECT_EQ(run(sh("stty size"), 65535, 65535), "200 500\r\n");
    EXPECT_EQ(run(sh("stty size"), 120, 40), "40 120\r\n");
    EXPECT_EQ(clamp_size(500, 200), (Size{500, 200}));
    EXPECT_EQ(clamp_size(499, 199), (Size{499, 199}));
}

TEST(Pty, EnvironmentIsExactlyThePlans) {
    launch::HostEnvironment host;
    host.own = {{"PATH", "/usr/bin:/bin"}, {"HOME", test_dir().string()}, {"FROM_US", "1"}};
    host.search_path = "/usr/bin:/bin";
    MV_ASSERT_OK_AND_ASSIGN(auto plan, launch::launch_plan(settings::TerminalSettings{}, test_dir().string(),
                                                           std::string("/bin/sh"), host));
    plan.args = {"-c", "env"};
    std::set<std::string> lines;
    const std::string out = run(plan);
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.insert(out.substr(at, end - at));
        at = end + 2;
    }
    std::set<std::string> expected;
    for (const auto& [name, value] : plan.env) expected.insert(name + "=" + value);
    EXPECT_EQ(lines, expected) << out;
}

TEST(Pty, OnlyTheThreeStandardStreamsAreOpen) {
    const std::string out = run(sh("exec ls -l /proc/self/fd"));
    std::set<int> standard;
    const std::regex entry("([0-9]+) -> ([^\r]*)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it) {
        const int fd = std::stoi((*it)[1]);
        const std::string target = (*it)[2];
        if (fd <= 2) {
            EXPECT_TRUE(target.rfind("/dev/pts/", 0) == 0) << out;
            standard.insert(fd);
        } else {
            EXPECT_NE(target.find("/proc/"), std::string::npos) << "only the listing's own folder: " << out;
        }
    }
    EXPECT_EQ(standard, (std::set<int>{0, 1, 2})) << out;
}

TEST(Pty, ProgramsThatCannotStartNameTheProgram) {
    const std::filesystem::path plain = test_dir() / "not-executable";
    morvellan_test::write_file(plain, "#!/bin/sh\n");
    launch::LaunchPlan plan = sh("true");
    plan.program = plain.string();
    auto opened = open_shell(plan, 80, 24);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Could not start " + plain.string() + ": Permission denied (os error 13)");

    plan = sh("true");
    plan.cwd = test_dir() / "absent";
    opened = open_shell(plan, 80, 24);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Could not start /bin/sh: No such file or directory (os error 2)");
}

TEST(Pty, ARelativeProgramIsTakenAgainstOurFolder) {
    const std::filesystem::path bin = test_dir() / "bin";
    morvellan_test::write_script(bin / "hello", "echo hello from $0\n");
    morvellan_test::ScopedCwd here(test_dir());
    launch::LaunchPlan plan = sh("");
    plan.program = "bin/hello";
    plan.args = {};
    plan.cwd = "/";
    EXPECT_EQ(run(plan), "hello from " + (test_dir() / "bin/hello").string() + "\r\n");
}

TEST(PtyThreads, ACharacterSplitAcrossWritesArrivesOnceWhole) {
    Shell shell(sh("printf '\\342\\202'; sleep 0.2; printf '\\254.'"));
    ASSERT_TRUE(shell.recording().wait_finished());
    EXPECT_EQ(shell.recording().output(), "\u20ac.");
    for (const std::string& text : shell.recording().outputs()) EXPECT_TRUE(utf8::is_valid(text));
}

TEST(PtyThreads, AnUnfinishedCharacterAfterInvalidBytesStillWaits) {
    Shell shell(sh("printf '\\377x\\342\\202'; sleep 0.2; printf '\\254'"));
    ASSERT_TRUE(shell.recording().wait_finished());
    EXPECT_EQ(shell.recording().output(), "\ufffdx\u20ac");
}

TEST(PtyThreads, ATrailingPartialCharacterBecomesAReplacementAtTheEnd) {
    Shell shell(sh("printf 'ab\\342\\202'"));
    ASSERT_TRUE(shell.recording().wait_finished());
    EXPECT_EQ(shell.recording().output(), "ab\ufffd");
}

// Whole characters of every length with a broken one now and then, cut wherever the pty's reads
// happen to end: what arrives is the lossy form of the whole stream, in valid pieces.
TEST(PtyThreads, RandomBytesArriveAsTheLossyTextOfTheWholeStream) {
    const char* const whole[] = {"a", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3\xa9", "\x1b[1m"};
    const char* const broken[] = {"\xe2\x82", "\xf0\x9f", "\xff", "\xc0\x80", "\xed\xa0\x80", "\x80", "\xbf\xbf"};
    std::uint32_t seed = 11;
    std::string bytes;
    while (bytes.size() < 600000) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t pick = seed >> 8;
        bytes += pick % 2000 < 3 ? broken[pick % std::size(broken)] : whole[pick % std::size(whole)];
    }
    const auto file = test_dir() / "random-bytes";
    std::ofstream(file, std::ios::binary) << bytes;
    Shell shell(sh("cat '" + file.string() + "'"));
    ASSERT_TRUE(shell.recording().wait_finished());
    EXPECT_TRUE(shell.recording().output() == utf8::lossy(bytes));
    for (const std::string& text : shell.recording().outputs()) EXPECT_TRUE(utf8::is_valid(text));
}

TEST(PtyThreads, ExitCodes) {
    const std::pair<const char*, std::uint32_t> cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"true", 0}};
    for (const auto& [script, code] : cases) {
        Shell shell(sh(script));
        ASSERT_TRUE(shell.recording().wait_finished());
        EXPECT_EQ(shell.recording().code(), code) << script;
        EXPECT_EQ(shell.recording().finish_id(), 7U);
        EXPECT_EQ(shell.recording().events().back(), "finish");
    }
}

TEST(PtyThreads, FinishComesWhileABackgroundProcessStillHoldsThePty) {
    Shell shell(sh("trap '' HUP; sleep 30 & echo $!"));
    ASSERT_TRUE(shell.recording().wait_finished());
    const pid_t sleeper = std::stoi(shell.recording().output_at_finish());
    // The output had not ended: the finish came from the grace after the exit.
    EXPECT_TRUE(morvellan_test::alive(sleeper));
    EXPECT_EQ(shell.recording().code(), 0U);
}

TEST(PtyThreads, ABurstBeforeExitArrivesWholeInBatchesBeforeTheFinish) {
    constexpr std::size_t kBurst = 8 << 20;
    Shell shell(sh("head -c " + std::to_string(kBurst) + " /dev/zero | tr '\\0' a; exit 5"));
    ASSERT_TRUE(shell.recording().wait_finished());
    const std::string all = shell.recording().output_at_finish();
    EXPECT_EQ(all.size(), kBurst);
    EXPECT_EQ(all.find_first_not_of('a'), std::string::npos);
    for (const std::string& text : shell.recording().outputs()) EXPECT_LE(text.size(), kBatchSize + kReadSize);
    const auto events = shell.recording().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "finish");
    EXPECT_NE(std::find(events.begin(), events.end(), "exited"), events.end());
    EXPECT_EQ(shell.recording().code(), 5U);
}

TEST(PtyThreads, AShellForkingWhileItsTreeIsEndedLeavesNothing) {
    auto shell = std::make_unique<Shell>(sh("while :; do sleep 30 & done"));
    const pid_t leader = shell->pid();
    ASSERT_TRUE(Shell::wait_for([&] { return session_members(leader).size() > 20; }));
    shell.reset();  // ends the tree and checks that nothing of the session is left
    EXPECT_TRUE(session_members(leader).empty());
}

TEST(PtyInput, AWriteToABusyShellReturnsAtOnceThenArrivesWholeInOrder) {
    const std::filesystem::path file = test_dir() / "typed";
    launch::LaunchPlan plan = sh("");
    plan.args = {"-i"};
    Shell shell(plan);
    std::string data;
    for (int line = 0; data.size() < (1 << 20); ++line) {
        std::string text = "line " + std::to_string(line) + " ";
        text.resize(63, 'x');
        data += text + "\n";
    }
    MV_ASSERT_OK(shell.writer().write("sleep 2; cat > '" + file.string() + "'\n" + data + "\x04" + "exit\n"));
    // The shell sleeps: most of it is still waiting for the pty.
    EXPECT_GT(shell.writer().queued(), 0U);
    ASSERT_TRUE(shell.recording().wait_finished());
    EXPECT_EQ(shell.recording().code(), 0U);
    EXPECT_TRUE(morvellan_test::read_file(file) == data);
}

TEST(PtyInput, TwoWritersAndAResizeAtOnceKeepEveryWriteWhole) {
    const std::filesystem::path file = test_dir() / "typed";
    launch::LaunchPlan plan = sh("");
    plan.args = {"-i"};
    Shell shell(plan);
    MV_ASSERT_OK(shell.writer().write("sleep 1; cat > '" + file.string() + "'; stty size\n"));
    auto writer = [&](char tag) {
        for (int i = 0; i < 2000; ++i) {
            std::string line = std::string(1, tag) + std::to_string(i) + " ";
            line.resize(40, tag);
            EXPECT_TRUE(shell.writer().write(line + "\n"));
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    std::thread resizer([&] {
        for (int i = 0; i < 500; ++i) EXPECT_TRUE(shell.master().resize(static_cast<std::uint16_t>(20 + i % 60), 10));
    });
    a.join();
    b.join();
    resizer.join();
    MV_ASSERT_OK(shell.master().resize(77, 33));
    MV_ASSERT_OK(
        shell.writer().write("\x04"
                             "exit\n"));
    ASSERT_TRUE(shell.recording().wait_finished());
    EXPECT_NE(shell.recording().output().find("33 77\r\n"), std::string::npos);
    // Each writer's lines, whole and in its own order.
    std::map<char, int> next;
    std::istringstream lines(morvellan_test::read_file(file));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line.size(), 40U) << line;
        const char tag = line[0];
        EXPECT_EQ(line, [&] {
            std::string want = std::string(1, tag) + std::to_string(next[tag]++) + " ";
            want.resize(40, tag);
            return want;
        }());
    }
    EXPECT_EQ(count, 4000);
}

TEST(PtyOutputQueue, TheReaderWaitsOnceTheLimitIsQueued) {
    detail::OutputQueue queue(1, 100);
    std::thread sender([&] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.send_data(std::string(30, 'x')));
        queue.send({detail::PtyMessage::Kind::Eof, {}, std::nullopt});
        queue.sender_done();
    });
    std::size_t bytes = 0;
    bool eof = false;
    detail::PtyMessage message;
    while (queue.receive(message, std::nullopt) == detail::OutputQueue::Received::Message) {
        bytes += message.bytes.size();
        eof = eof || message.kind == detail::PtyMessage::Kind::Eof;
    }
    sender.join();
    EXPECT_EQ(bytes, 30000U);
    EXPECT_TRUE(eof);
    EXPECT_LE(queue.peak_queued(), 99U + 30U);
}

TEST(PtyOutputQueue, AGoneReceiverReleasesAWaitingReader) {
    detail::OutputQueue queue(1, 10);
    ASSERT_TRUE(queue.send_data(std::string(10, 'x')));
    std::thread sender([&] { EXPECT_FALSE(queue.send_data("y")); });
    queue.receiver_done();
    sender.join();
}

// Data joins the last queued Data up to the merge size, and a receive with less room leaves it
// queued; Eof is never joined.
TEST(PtyOutputQueue, DataJoinsUpToTheMergeSizeAndStaysWhenItDoesNotFit) {
    detail::OutputQueue queue(1, 1000, 100);
    for (const char* piece : {"aaa", "bbb", "ccc"}) ASSERT_TRUE(queue.send_data(std::string(30, piece[0])));
    ASSERT_TRUE(queue.send_data(std::string(30, 'd')));
    queue.send({detail::PtyMessage::Kind::Eof, {}, std::nullopt});
    ASSERT_TRUE(queue.send_data("e"));
    queue.sender_done();
    detail::PtyMessage message;
    EXPECT_EQ(queue.receive(message, std::nullopt, 89), detail::OutputQueue::Received::Full);
    ASSERT_EQ(queue.receive(message, std::nullopt, 90), detail::OutputQueue::Received::Message);
    EXPECT_EQ(message.bytes, std::string(30, 'a') + std::string(30, 'b') + std::string(30, 'c'));
    ASSERT_EQ(queue.receive(message, std::nullopt), detail::OutputQueue::Received::Message);
    EXPECT_EQ(message.bytes, std::string(30, 'd'));
    ASSERT_EQ(queue.receive(message, std::nullopt, 0), detail::OutputQueue::Received::Message);
    EXPECT_EQ(message.kind, detail::PtyMessage::Kind::Eof);
    ASSERT_EQ(queue.receive(message, std::nullopt), detail::OutputQueue::Received::Message);
    EXPECT_EQ(message.bytes, "e");
    EXPECT_EQ(queue.receive(message, std::nullopt), detail::OutputQueue::Received::Closed);
}

// A receiver gathering a batch is woken once, when as much as it wants is queued, and takes it
// joined into one message; before that anything but Data, or the deadline, lets it take what there is.
TEST(PtyOutputQueue, ABatchIsTakenOnceWhatItWantsIsQueued) {
    using Received = detail::OutputQueue::Received;
    const auto later = detail::OutputQueue::Clock::now() + std::chrono::minutes(1);
    detail::OutputQueue queue(1, 1000, 1000);
    detail::PtyMessage gathered;
    Received got = Received::Timeout;
    std::thread receiver([&] { got = queue.receive(gathered, later, 1000, 300); });
    while (queue.waiting_for() != 300 && detail::OutputQueue::Clock::now() < later) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.send_data(std::string(30, static_cast<char>('a' + i))));
    receiver.join();
    ASSERT_EQ(got, Received::Message);
    EXPECT_EQ(gathered.bytes.size(), 300U);
    EXPECT_EQ(gathered.bytes.substr(0, 31), std::string(30, 'a') + "b");
    EXPECT_EQ(queue.batch_wakeups(), 1U);

    detail::PtyMessage message;
    ASSERT_TRUE(queue.send_data("c"));
    ASSERT_EQ(queue.receive(message, detail::OutputQueue::Clock::now(), 1000, 300), Received::Message);
    EXPECT_EQ(message.bytes, "c");
    EXPECT_EQ(queue.receive(message, detail::OutputQueue::Clock::now(), 1000, 300), Received::Timeout);

    ASSERT_TRUE(queue.send_data("d"));
    queue.send({detail::PtyMessage::Kind::Exit, {}, 3});
    ASSERT_EQ(queue.receive(message, later, 1000, 300), Received::Message);
    EXPECT_EQ(message.bytes, "d");
    ASSERT_EQ(queue.receive(message, later, 1000, 300), Received::Message);
    EXPECT_EQ(message.kind, detail::PtyMessage::Kind::Exit);
    queue.sender_done();
    EXPECT_EQ(queue.receive(message, later, 1000, 300), Received::Closed);
}

TEST(PtyTakeText, Cases) {
    struct Case {
        std::string pending;
        bool eof;
        std::string text;
        std::string left;
    };
    const Case cases[] = {
        {"abc", false, "abc", ""},
        {"a\xe2\x82", false, "a", "\xe2\x82"},
        {"a\xe2\x82", true, "a\ufffd", ""},
        {"\xff\xe2", false, "\ufffd", "\xe2"},
        {"\xf0\x9f\x98", false, "", "\xf0\x9f\x98"},
        {"x\xed\xa0", false, "x\ufffd\ufffd", ""},  // a surrogate can never be completed
        {"x\xc0", false, "x\ufffd", ""},
        {"x\x82", false, "x\ufffd", ""},
        {"\xe2\x82\xac", false, "\u20ac", ""},
    };
    for (const Case& c : cases) {
        std::string pending = c.pending;
        EXPECT_EQ(detail::take_text(pending, c.eof), c.text);
        EXPECT_EQ(pending, c.left);
    }
}

}  // namespace
}  // namespace morvellan_server::terminal::pty
