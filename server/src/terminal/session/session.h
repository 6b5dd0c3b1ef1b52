// Terminal sessions: the registry the server holds, one session per shell on a pty, the windows
// attached to it, which of them may type, and the ending of sessions with their process trees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "system/process/child.h"
#include "terminal/launch/launch.h"
#include "terminal/pty/pty.h"
#include "terminal/session/records.h"
#include "terminal/session/screen.h"

namespace morvellan_server::terminal {

namespace session {
class TerminalSession;
}

// Ends the session's shell with everything it started: a hangup to the tree of its session, or
// SIGKILL when forced. Never fails; whether the shell ended shows in the session's exited flag.
void kill_tree(session::TerminalSession& session, bool force);

namespace session {

inline constexpr std::string_view kLogTarget = "morvellan_server::terminal::session";
inline constexpr std::size_t kHistoryLimit = 1 << 20;

using Clock = std::chrono::steady_clock;

struct Timing {
    std::chrono::milliseconds poll{25};        // how often an ending tests the exited flag
    std::chrono::milliseconds end_wait{1000};  // how long it waits after each kill
    std::chrono::milliseconds retry{60000};    // after a failed ending, till the monitor retries
    std::chrono::milliseconds monitor_period{30000};
};

// What tests replace: the times, the clock and the kill of an ending.
struct Options {
    Timing timing;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(TerminalSession&, bool force)> kill = [](TerminalSession& s, bool force) {
        kill_tree(s, force);
    };
};

// Past this many bytes of an attachment's frames that its window has not written out, output
// frames to it stop; once all are written, one output frame redraws the screen. A window that
// stops reading holds this much, not the shell's whole output.
inline constexpr std::int64_t kBacklogLimit = 4 << 20;

// An attachment's frames handed to its sink and not yet written by its window. Shared with the
// reports of those frames, which may come after the attachment has gone.
struct Backlog {
    // Below 0 for a moment when a report overtakes the count of its frame.
    std::atomic<std::int64_t> outstanding{0};
    // Set and cleared under the session lock; reports read it without.
    std::atomic<bool> paused{false};
    // Under the session lock: the shell ended while paused, so the exit frame follows the redraw.
    bool exit_owed = false;
};

struct SessionAttachment {
    std::string window;
    FrameSink sink;
    std::uint32_t id = 0;
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
};

// The output a new attachment replays: at most kHistoryLimit bytes, cut past the first line feed
// after the mark (or at the first character boundary when there is none). Kept as the pieces it
// came in: a large piece is taken over as it is and small ones are joined, so output is copied
// into the history at most once, and a whole batch not at all.
class History {
public:
    // True when the text kept lost its start.
    bool append(std::string output);
    std::string text() const;

private:
    static constexpr std::size_t kPiece = 64 * 1024;  // small pieces are joined up to this
    // The place of the byte `offset` bytes into the kept text: a piece and a place in it.
    std::pair<std::size_t, std::size_t> locate(std::size_t offset) const;

    std::deque<std::string> pieces_;
    std::size_t start_ = 0;  // where the kept text begins in the first piece
    std::size_t size_ = 0;   // of the kept text
};

struct SessionState {
    SessionState(int rows, int cols) : screen(rows, cols) {}
    std::uint32_t id = 0;
    std::string name;
    std::string cwd;
    bool running = true;
    std::optional<std::uint32_t> exit_code;
    History history;
    bool history_trimmed = false;
    ScreenModel screen;
    std::vector<SessionAttachment> attachments;  // oldest first
    std::optional<std::uint32_t> typing_owner;
    bool closed = false;
    std::optional<Clock::time_point> retry_deadline;
};

// One shell, shared by the registry, its threads and the operations in progress.
class TerminalSession : public pty::SessionOutput, public std::enable_shared_from_this<TerminalSession> {
public:
    TerminalSession(int rows, int cols) : state(rows, cols) {}

    void output(std::string text) override;
    void mark_exited() override { exited.store(true); }
    void finish(std::uint32_t session_id, std::optional<std::uint32_t> exit_code) override;

    std::optional<std::int32_t> pid;
    std::mutex master_mutex;
    std::optional<pty::Master> master;
    std::mutex writer_mutex;
    std::optional<pty::InputWriter> writer;
    std::mutex killer_mutex;
    system::process::TreeHandle killer;
    std::atomic<bool> exited{false};
    std::mutex state_mutex;
    SessionState state;
    // Held for the whole of an ending.
    std::mutex end_lock;
};

// The sessions by id, shared with the monitor and the end threads.
struct SessionMap {
    explicit SessionMap(Options options_) : options(std::move(options_)) {}
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<TerminalSession>> sessions;
    const Options options;
    // The monitor sleeps here; set when the registry goes.
    std::mutex monitor_mutex;
    std::condition_variable monitor_wake;
    bool stopping = false;
};

// The registry, one per server.
class Terminals {
public:
    explicit Terminals(Options options = {});
    ~Terminals();
    Terminals(const Terminals&) = delete;
    Terminals& operator=(const Terminals&) = delete;

    std::shared_ptr<std::atomic<std::uint32_t>> attachment_counter = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<SessionMap> map;
    std::atomic<std::uint32_t> session_counter{0};
    std::atomic<bool> monitor_started{false};
};

// Starts the plan's shell on a pty of the clamped size, attached to the window.
Result<TerminalAttachment> start_session(Terminals& terminals, launch::LaunchPlan plan, std::uint16_t cols,
                                         std::uint16_t rows, std::string window, FrameSink sink);
Result<TerminalAttachment> attach(Terminals& terminals, std::uint32_t session_id, std::string window, FrameSink sink);
void detach(Terminals& terminals, std::uint32_t session_id, std::uint32_t attachment_id);
void detach_window(Terminals& terminals, std::string_view window);
Status write_input(Terminals& terminals, std::uint32_t session_id, std::uint32_t attachment_id, std::string_view data);
Status resize(Terminals& terminals, std::uint32_t session_id, std::uint32_t attachment_id, std::uint16_t cols,
              std::uint16_t rows);
// Open sessions (closed ones are hidden), by id.
std::vector<TerminalInfo> list_sessions(Terminals& terminals);
Result<std::shared_ptr<TerminalSession>> find_session(Terminals& terminals, std::uint32_t session_id);
std::vector<std::shared_ptr<TerminalSession>> all_sessions(Terminals& terminals);
// With the session lock held: whether the attachment may type and resize.
Status claim_input(const SessionState& state, const TerminalSession& session, std::uint32_t attachment_id);
Status close_session(Terminals& terminals, std::uint32_t session_id);
// At exit: every shell still running is ended by force, and what any shell left is ended too.
void close_all(Terminals& terminals);
std::optional<TerminalInfo> session_info(TerminalSession& session);

// The output thread's steps.
void output_reader(TerminalSession& session, std::string text);
void finish(TerminalSession& session, std::uint32_t session_id, std::optional<std::uint32_t> exit_code);
// With the session lock held: what a window writes into its empty view to show the session.
std::string screen_snapshot(const SessionState& state);
// With the session lock held: what a window that skipped output writes over its view to show the
// current screen.
std::string screen_redraw(const SessionState& state);

// Ends the session: closed at once, then its shell's tree; removed once the shell is known to have
// ended (and what it left is ended). "Could not end the terminal's shell {pid}" when it would not end.
Status end_session(const std::shared_ptr<SessionMap>& map, std::uint32_t session_id);
void end_thread(std::shared_ptr<SessionMap> map, std::uint32_t session_id);
// Retries failed endings once their deadline has passed; runs till the registry goes.
void monitor_sessions(std::shared_ptr<SessionMap> map);
// (session id, session) pairs in map order.
std::vector<std::pair<std::uint32_t, std::shared_ptr<TerminalSession>>> snapshot_ids(SessionMap& map);
// Ends by force what is left of a shell that has ended.
void end_leftovers(TerminalSession& session);

}  // namespace session
}  // namespace morvellan_server::terminal
