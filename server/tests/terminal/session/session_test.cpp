#include "terminal/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "json/codec.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/same_screen.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::terminal::session {
namespace {

using morvellan_test::expect_same_screen;
using morvellan_test::test_dir;
using namespace std::chrono_literals;

// Frames of one attachment, in order; a resize is noted among them as an empty entry.
class Frames {
public:
    FrameSink sink(bool accept = true) {
        return [this, accept](const TerminalFrame& frame) {
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(frame);
                if (auto* out = std::get_if<OutputFrame>(&frame)) text_ += out->data;
            }
            changed_.notify_all();
            return accept;
        };
    }
    void note_resize(int rows, int cols) {
        std::lock_guard lock(mutex_);
        resizes_.push_back({frames_.size(), rows, cols});
    }
    // Waits (generously) until the output holds the text after `from`.
    bool wait_text(const std::string& text, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return text_.find(text, from) != std::string::npos; });
    }
    bool wait_exit() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s,
                                 [&] { return !frames_.empty() && std::holds_alternative<ExitFrame>(frames_.back()); });
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::vector<TerminalFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The frames fed into a fresh model of the start size, resized where the session was.
    void replay(ScreenModel& model) {
        std::lock_guard lock(mutex_);
        std::size_t next = 0;
        for (std::size_t i = 0; i <= frames_.size(); ++i) {
            while (next < resizes_.size() && resizes_[next].at == i) {
                model.resize(resizes_[next].rows, resizes_[next].cols);
                ++next;
            }
            if (i == frames_.size()) break;
            if (auto* out = std::get_if<OutputFrame>(&frames_[i])) model.feed(out->data);
        }
    }

private:
    struct Resize {
        std::size_t at;
        int rows, cols;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TerminalFrame> frames_;
    std::vector<Resize> resizes_;
    std::string text_;
};

// What a window queues for a frame: its text, or a little for an exit.
std::size_t size_of(const TerminalFrame& frame) {
    const auto* out = std::get_if<OutputFrame>(&frame);
    return out ? out->data.size() : 16;
}

// A window whose shell writes out only when told: the frames it was given, and the reports it owes
// for them, oldest first.
class SlowWindow {
public:
    FrameSink sink() {
        return [this](const TerminalFrame& frame, FrameWritten written) -> std::optional<std::size_t> {
            const std::size_t bytes = size_of(frame);
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            owed_.push_back({std::move(written), bytes});
            return bytes;
        };
    }
    // Reports the oldest `count` frames written; outside the lock, as a report may bring a frame.
    void write_out(std::size_t count = SIZE_MAX) {
        std::vector<Owed> now;
        {
            std::lock_guard lock(mutex_);
            while (count-- > 0 && !owed_.empty()) {
                now.push_back(std::move(owed_.front()));
                owed_.pop_front();
            }
        }
        for (Owed& owed : now) owed.written(owed.bytes);
    }
    std::size_t owed_bytes() {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const Owed& owed : owed_) total += owed.bytes;
        return total;
    }
    std::vector<TerminalFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    struct Owed {
        FrameWritten written;
        std::size_t bytes = 0;
    };
    std::mutex mutex_;
    std::vector<TerminalFrame> frames_;
    std::deque<Owed> owed_;
};

// Output frames fed in order into a fresh model of the session's size.
void replay(const std::vector<TerminalFrame>& frames, ScreenModel& model) {
    for (const TerminalFrame& frame : frames) {
        if (auto* out = std::get_if<OutputFrame>(&frame)) model.feed(out->data);
    }
}

// Lines of output, about `bytes` long, numbered from `first`.
std::string flood(std::size_t bytes, int first) {
    std::string text;
    for (int n = first; text.size() < bytes; ++n)
        text += "flood line " + std::to_string(n) + " \x1b[3" + std::to_string(n % 8) + "mcolour\x1b[0m\r\n";
    return text;
}

launch::LaunchPlan bash_plan() {
    const auto home = test_dir() / "home";
    std::filesystem::create_directories(home);
    morvellan_test::write_file(home / ".bashrc", "PS1='READY> '\nunset PROMPT_COMMAND\n");
    launch::LaunchPlan plan;
    plan.program = "/bin/bash";
    plan.args = {"--rcfile", (home / ".bashrc").string(), "-i"};
    plan.cwd = home;
    plan.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}};
    return plan;
}

// Processes of the shell's session, zombies included.
std::vector<pid_t> session_processes(pid_t session) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        if (auto info = morvellan_test::proc_info(pid); info && info->session == session) found.push_back(pid);
    }
    return found;
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        morvellan_test::StandInInit::reap_orphans();
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A session of bash; at the end nothing of its session may be left, zombies included.
class BashSession {
public:
    explicit BashSession(Terminals& terminals, std::uint16_t cols = 80, std::uint16_t rows = 24)
        : terminals_(terminals) {
        auto started = start_session(terminals, bash_plan(), cols, rows, "main", frames.sink());
        if (!started) throw std::runtime_error(started.error());
        attachment = started.value();
        auto session = find_session(terminals, attachment.info.id);
        pid = session.value()->pid.value_or(-1);
        if (!frames.wait_text("READY> ")) ADD_FAILURE() << "no prompt: " << frames.text();
    }
    ~BashSession() {
        (void)close_session(terminals_, id());
        EXPECT_TRUE(eventually([&] { return session_processes(pid).empty(); })) << "left in the session";
    }
    std::uint32_t id() const { return attachment.info.id; }
    // Types the line, then waits for the marker its last command prints and the prompt after it.
    void run(const std::string& line, const std::string& marker) {
        const std::size_t from = frames.text().size();
        MV_ASSERT_OK(write_input(terminals_, id(), attachment.attachment, line + "\r"));
        ASSERT_TRUE(frames.wait_text(marker, from)) << frames.text().substr(from);
        const std::size_t at = frames.text().find(marker, from);
        ASSERT_TRUE(frames.wait_text("READY> ", at)) << frames.text().substr(at);
    }

    morvellan_test::StandInInit init;
    Frames frames;
    TerminalAttachment attachment;
    pid_t pid = -1;

private:
    Terminals& terminals_;
};

TEST(Session, RealBashDrawsTheSameScreenFromItsFrames) {
    Terminals terminals;
    BashSession bash(terminals);
    bash.run(
        "printf '\\e[31mred\\e[0m \\e[91mbright\\e[0m \\e[38;5;200mpal\\e[0m \\e[38;2;1;2;3mrgb\\e[0m "
        "\\e[1;4;7mattr\\e[0m\\n'; printf '%079d\\xe4\\xb8\\xad\\n' 0; echo D$((1+1))ONE",
        "D2ONE");
    bash.run("printf '\\e[?1049h\\e[H\\e[44mfull\\e[0m\\e[?1h\\e=\\e[?1000h\\e[?1006h'; echo A$((2+2))T", "A4T");
    bash.run("printf '\\e[?1049l\\e[?1l\\e>\\e[?1000l'; echo B$((3+3))K", "B6K");
    bash.frames.note_resize(30, 100);
    MV_ASSERT_OK(resize(terminals, bash.id(), bash.attachment.attachment, 100, 30));
    bash.run("stty size; echo C$((4+4))Z", "C8Z");
    EXPECT_NE(bash.frames.text().find("30 100"), std::string::npos);
    // Bash's own line editor turns bracketed paste on at each prompt.
    EXPECT_NE(bash.frames.text().find("\x1b[?2004h"), std::string::npos);

    MV_ASSERT_OK_AND_ASSIGN(auto session, find_session(terminals, bash.id()));
    std::lock_guard lock(session->state_mutex);
    ScreenModel fresh(24, 80);
    bash.frames.replay(fresh);
    expect_same_screen(session->state.screen, fresh);
    EXPECT_TRUE(session->state.screen.modes().bracketed_paste);
    const ScreenModel& screen = session->state.screen;
    int zeros = -1;
    for (int r = 0; r < screen.rows(); ++r) {
        if (screen.row_text(r).starts_with(std::string(79, '0'))) zeros = r;
    }
    ASSERT_GE(zeros, 0);
    EXPECT_EQ(screen.cell(zeros + 1, 0).chars[0], U'\u4e2d');
    EXPECT_EQ(screen.cell(zeros + 1, 0).width, 2);
}

TEST(Session, AfterATrimTheAttachScreenRedrawsTheSession) {
    Terminals terminals;
    Frames second;
    BashSession bash(terminals);
    bash.run(
        "head -c 1200000 /dev/zero | tr '\\0' x; printf '\\e[32mgreen \\xe4\\xb8\\xad\\e[?1049h\\e[5;5Hinside"
        "\\e[?2004h\\e=\\e[?1002h\\e[?1006h'; echo E$((5+5))F",
        "E10F");
    MV_ASSERT_OK_AND_ASSIGN(auto attached, attach(terminals, bash.id(), "other", second.sink()));
    MV_ASSERT_OK_AND_ASSIGN(auto session, find_session(terminals, bash.id()));
    std::lock_guard lock(session->state_mutex);
    ASSERT_TRUE(session->state.history_trimmed);
    EXPECT_LE(session->state.history.text().size(), kHistoryLimit);
    EXPECT_NE(attached.screen.find("\x1b[?1049h", session->state.history.text().size()), std::string::npos);
    ScreenModel fresh(24, 80);
    fresh.feed(attached.screen);
    expect_same_screen(session->state.screen, fresh);
    EXPECT_TRUE(fresh.alternate_screen());
}

TEST(Session, AttachmentsAndTheTypingOwner) {
    Terminals terminals;
    Frames fb, fc;
    BashSession bash(terminals);
    const std::uint32_t a = bash.attachment.attachment;
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(bash.attachment.screen, "");
    MV_ASSERT_OK_AND_ASSIGN(auto b, attach(terminals, bash.id(), "second", fb.sink()));
    MV_ASSERT_OK_AND_ASSIGN(auto c, attach(terminals, bash.id(), "second", fc.sink()));
    EXPECT_NE(b.screen.find("READY> "), std::string::npos);
    EXPECT_EQ(write_input(terminals, bash.id(), a, "x").error(), "Another window types into this terminal");
    EXPECT_EQ(resize(terminals, bash.id(), b.attachment, 10, 10).error(), "Another window types into this terminal");
    MV_EXPECT_OK(write_input(terminals, bash.id(), c.attachment, "echo O$((1+6))K\r"));
    ASSERT_TRUE(bash.frames.wait_text("O7K"));
    ASSERT_TRUE(fb.wait_text("O7K"));
    ASSERT_TRUE(fc.wait_text("O7K"));
    // An id of another session, and one never issued: nothing changes.
    detach(terminals, bash.id() + 100, c.attachment);
    detach(terminals, bash.id(), 999);
    MV_EXPECT_OK(write_input(terminals, bash.id(), c.attachment, ""));
    detach(terminals, bash.id(), a);
    MV_EXPECT_OK(write_input(terminals, bash.id(), c.attachment, ""));
    detach(terminals, bash.id(), c.attachment);
    MV_EXPECT_OK(write_input(terminals, bash.id(), b.attachment, ""));
    // Closing the window drops both of its attachments at once.
    MV_ASSERT_OK_AND_ASSIGN(auto d, attach(terminals, bash.id(), "second", fc.sink()));
    detach_window(terminals, "second");
    EXPECT_EQ(write_input(terminals, bash.id(), d.attachment, "").error(), "Another window types into this terminal");
    MV_ASSERT_OK_AND_ASSIGN(auto e, attach(terminals, bash.id(), "third", fc.sink()));
    MV_EXPECT_OK(write_input(terminals, bash.id(), e.attachment, ""));
    EXPECT_EQ(attach(terminals, 4242, "x", fc.sink()).error(), "The terminal has closed");
    EXPECT_EQ(write_input(terminals, 4242, 1, "x").error(), "The terminal has closed");
}

TEST(Session, RefusingAndThrowingSinksAreDroppedAndTheOwnerPasses) {
    Terminals terminals;
    Frames refusing;
    BashSession bash(terminals);
    MV_ASSERT_OK_AND_ASSIGN(auto r, attach(terminals, bash.id(), "r", refusing.sink(false)));
    MV_ASSERT_OK_AND_ASSIGN(auto t, attach(terminals, bash.id(), "t",
                                           [](const TerminalFrame&) -> bool { throw std::runtime_error("gone"); }));
    MV_ASSERT_OK(write_input(terminals, bash.id(), t.attachment, "echo G$((0+1))H\r"));
    ASSERT_TRUE(bash.frames.wait_text("G1H"));
    // Both went at the first frame; the typing is back with the first window.
    EXPECT_EQ(write_input(terminals, bash.id(), t.attachment, "").error(), "Another window types into this terminal");
    EXPECT_EQ(write_input(terminals, bash.id(), r.attachment, "").error(), "Another window types into this terminal");
    MV_EXPECT_OK(write_input(terminals, bash.id(), bash.attachment.attachment, ""));
    EXPECT_EQ(refusing.frames().size(), 1u);
}

TEST(Session, OutputFramesAndOsc52PassUnchanged) {
    Terminals terminals;
    BashSession bash(terminals);
    // More parameters than the screen model takes: the frames and the history keep them all.
    const std::string many = "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18";
    bash.run("printf '\\e]52;c;aGk=\\a\\e]0;title\\a\\e[" + many + "H'; echo P$((1+1))Q", "P2Q");
    EXPECT_NE(bash.frames.text().find("\x1b]52;c;aGk=\x07"), std::string::npos);
    EXPECT_NE(bash.frames.text().find("\x1b[" + many + "H"), std::string::npos);
    MV_ASSERT_OK_AND_ASSIGN(auto session, find_session(terminals, bash.id()));
    std::lock_guard lock(session->state_mutex);
    EXPECT_NE(session->state.history.text().find("\x1b[" + many + "H"), std::string::npos);
    EXPECT_EQ(session->state.screen.requests().clipboard_sets, 1u);
    EXPECT_EQ(json::to_text(TerminalFrame{OutputFrame{"a\"\x1b"}}), R"({"type":"output","data":"a\"\u001b"})");
    EXPECT_EQ(json::to_text(TerminalFrame{ExitFrame{}}), R"({"type":"exit","code":null})");
    EXPECT_EQ(json::to_text(TerminalInfo{3, "bash", "/w", false, 7}),
              R"({"id":3,"name":"bash","cwd":"/w","running":false,"exitCode":7})");
}

TEST(Session, AWindowThatFallsBehindSkipsOutputAndIsRedrawnOnceItHasWrittenAll) {
    auto session = std::make_shared<TerminalSession>(24, 80);
    SlowWindow slow;
    Frames fast;
    session->state.attachments.push_back({"slow", slow.sink(), 1});
    session->state.attachments.push_back({"fast", fast.sink(), 2});
    for (int i = 0; i < 5; ++i) output_reader(*session, flood(1 << 20, i * 100000));
    const std::vector<TerminalFrame> before = slow.frames();
    ASSERT_LT(before.size(), 5u);
    // The frame that crossed the limit went out; none after it.
    const std::size_t last = size_of(before.back());
    EXPECT_GT(slow.owed_bytes(), static_cast<std::size_t>(kBacklogLimit));
    EXPECT_LE(slow.owed_bytes() - last, static_cast<std::size_t>(kBacklogLimit));
    output_reader(*session, "\x1b[?1049h\x1b[3;3H\x1b[1mfull screen\x1b[?2004h");
    finish(*session, 1, 7);
    EXPECT_EQ(fast.frames().size(), 7u);
    EXPECT_EQ(slow.frames().size(), before.size());

    // Written only in part: still paused.
    slow.write_out(1);
    EXPECT_EQ(slow.frames().size(), before.size());
    slow.write_out();
    const std::vector<TerminalFrame> after = slow.frames();
    ASSERT_EQ(after.size(), before.size() + 2);
    {
        std::lock_guard lock(session->state_mutex);
        EXPECT_EQ(std::get<OutputFrame>(after[before.size()]).data, screen_redraw(session->state));
        EXPECT_TRUE(screen_redraw(session->state).starts_with("\x1b[H\x1b[2J\x1b[?1049h"));
    }
    EXPECT_EQ(after.back(), TerminalFrame{ExitFrame{7}});
    ScreenModel shown(24, 80);
    replay(after, shown);
    expect_same_screen(shown, session->state.screen);

    // Caught up, it gets output again; a report for an attachment that has gone brings nothing.
    slow.write_out();
    output_reader(*session, "more");
    EXPECT_EQ(slow.frames().size(), after.size() + 1);
    for (int i = 0; i < 5; ++i) output_reader(*session, flood(1 << 20, i));
    const std::size_t paused = slow.frames().size();
    session->state.attachments.erase(session->state.attachments.begin());
    slow.write_out();
    EXPECT_EQ(slow.frames().size(), paused);
}

TEST(Session, AWindowCatchingUpWhileOutputGoesOnEndsOnTheSessionsScreen) {
    auto session = std::make_shared<TerminalSession>(24, 80);
    SlowWindow slow;
    session->state.attachments.push_back({"slow", slow.sink(), 1});
    std::atomic<bool> fed{false};
    std::atomic<bool> start{false};
    // The window's shell writes a frame or two at a time, from its own thread, till all is out.
    std::thread writer([&] {
        while (!start.load()) std::this_thread::yield();
        while (!fed.load() || slow.owed_bytes() > 0) {
            slow.write_out(2);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 40; ++i) {
        // Far enough behind to be paused before the writer starts.
        if (i == 20) start.store(true);
        output_reader(*session, flood(256 << 10, i * 10000) + (i % 3 == 0 ? "\x1b[?1049h" : "\x1b[?1049l"));
    }
    fed.store(true);
    writer.join();
    slow.write_out();
    const std::vector<TerminalFrame> frames = slow.frames();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const TerminalFrame& frame) {
        auto* out = std::get_if<OutputFrame>(&frame);
        return out && out->data.starts_with("\x1b[H\x1b[2J\x1b[?1049");
    }));
    ScreenModel shown(24, 80);
    replay(frames, shown);
    std::lock_guard lock(session->state_mutex);
    expect_same_screen(shown, session->state.screen);
}

TEST(Session, HistoryCutsAtALineFeedOrMidLine) {
    TerminalSession session(24, 80);
    output_reader(session, std::string(kHistoryLimit - 10, 'a') + "\n" + std::string(5, 'b'));
    EXPECT_FALSE(session.state.history_trimmed);
    output_reader(session, std::string(20, 'c') + "\nnext");
    EXPECT_TRUE(session.state.history_trimmed);
    // The cut moves past the first line feed after the mark.
    EXPECT_EQ(session.state.history.text(), std::string(5, 'b') + std::string(20, 'c') + "\nnext");
    // No line feed after the mark: the cut is at the first character boundary at or after it.
    TerminalSession long_line(24, 80);
    output_reader(long_line, "\xe4\xb8\xad" + std::string(kHistoryLimit - 3, 'x'));
    EXPECT_FALSE(long_line.state.history_trimmed);
    output_reader(long_line, "y");
    EXPECT_TRUE(long_line.state.history_trimmed);
    EXPECT_EQ(long_line.state.history.text(), std::string(kHistoryLimit - 3, 'x') + "y");
}

// Binary output with no line feed: a run of stray continuation bytes at the mark is cut where the
// limit says, never walked to its end (which would empty the history).
TEST(Session, HistoryOfStrayBytesKeepsItsLimit) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, kHistoryLimit + 5}) {
        SCOPED_TRACE(piece);
        History history;
        std::size_t total = 0;
        while (total <= kHistoryLimit + 7) {
            history.append(std::string(piece, '\x80'));
            total += piece;
        }
        EXPECT_EQ(history.text(), std::string(kHistoryLimit, '\x80'));
    }
}

// Output in pieces of every size, long after the first trim: the history is what cutting a plain
// string each time would leave, after every piece.
TEST(Session, HistoryKeepsTheSameTextAsACutAfterEachPiece) {
    History history;
    std::string plain;
    std::uint32_t seed = 5;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::size_t total = 0;
    while (total < 3 * kHistoryLimit) {
        const std::size_t size = next() % 4 == 0 ? next() % 300000 : next() % 3000;
        std::string piece;
        while (piece.size() < size) piece += next() % 9 == 0 ? "\n" : next() % 5 == 0 ? "\xe4\xb8\xad" : "x";
        total += piece.size();
        plain += piece;
        bool cut = false;
        if (plain.size() > kHistoryLimit) {
            std::size_t at = plain.size() - kHistoryLimit;
            while (at < plain.size() && (static_cast<unsigned char>(plain[at]) & 0xC0) == 0x80) ++at;
            const std::size_t line_end = plain.find('\n', at);
            if (line_end != std::string::npos) at = line_end + 1;
            plain.erase(0, at);
            cut = true;
        }
        ASSERT_EQ(history.append(piece), cut);
        ASSERT_EQ(history.text(), plain);
    }
}

TEST(Session, ExitedSessionsStayListedAndAttachable) {
    Terminals terminals;
    auto bash = std::make_unique<BashSession>(terminals);
    MV_ASSERT_OK(write_input(terminals, bash->id(), bash->attachment.attachment, "exit 3\r"));
    ASSERT_TRUE(bash->frames.wait_exit());
    EXPECT_EQ(std::get<ExitFrame>(bash->frames.frames().back()).code, 3u);
    auto list = list_sessions(terminals);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].running);
    EXPECT_EQ(list[0].exitCode, 3u);
    Frames late;
    MV_ASSERT_OK_AND_ASSIGN(auto a, attach(terminals, bash->id(), "late", late.sink()));
    EXPECT_FALSE(a.info.running);
    EXPECT_NE(a.screen.find("exit 3"), std::string::npos);
    EXPECT_TRUE(late.frames().empty());
    EXPECT_EQ(write_input(terminals, bash->id(), a.attachment, "x").error(), "The terminal has closed");
    bash.reset();
    EXPECT_TRUE(list_sessions(terminals).empty());
    EXPECT_EQ(attach(terminals, 1, "late", late.sink()).error(), "The terminal has closed");
}

TEST(Session, FailedStartsUseIdsAndTheListIsOrdered) {
    Terminals terminals;
    launch::LaunchPlan missing = bash_plan();
    missing.cwd = test_dir() / "no such folder";
    Frames frames;
    EXPECT_FALSE(start_session(terminals, missing, 80, 24, "main", frames.sink()));
    BashSession second(terminals);
    EXPECT_EQ(second.id(), 2u);
    BashSession third(terminals);
    auto list = list_sessions(terminals);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 2u);
    EXPECT_EQ(list[1].id, 3u);
    EXPECT_EQ(list[0].name, "bash");
}

}  // namespace
}  // namespace morvellan_server::terminal::session
