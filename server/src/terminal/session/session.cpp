#include "terminal/session/session.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "logging/thread.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::terminal::session {
namespace {

constexpr std::string_view kClosed = "The terminal has closed";
constexpr std::string_view kNotOwner = "Another window types into this terminal";

// The owner stays while attached; otherwise the newest attachment left takes the typing.
void settle_owner(SessionState& state) {
    if (state.typing_owner) {
        for (const SessionAttachment& a : state.attachments) {
            if (a.id == *state.typing_owner) return;
        }
    }
    state.typing_owner.reset();
    if (!state.attachments.empty()) state.typing_owner = state.attachments.back().id;
}

template <class Pred>
void remove_attachments(SessionState& state, Pred pred) {
    const auto before = state.attachments.size();
    std::erase_if(state.attachments, pred);
    if (state.attachments.size() != before) settle_owner(state);
}

void catch_up(TerminalSession& session, const Backlog* backlog);

// Told by the window's shell that a frame's bytes are out; a paused attachment whose window has
// written everything is caught up by the reporting thread. The pause is set before its count is
// read again, and the count lowered before the pause is read, so one side always sees the other.
FrameWritten report_to(TerminalSession& session, std::shared_ptr<Backlog> backlog) {
    return [weak = session.weak_from_this(), backlog = std::move(backlog)](std::size_t bytes) {
        const auto n = static_cast<std::int64_t>(bytes);
        if (backlog->outstanding.fetch_sub(n) - n > 0 || !backlog->paused.load()) return;
        if (auto session = weak.lock()) catch_up(*session, backlog.get());
    };
}

// Hands the frame to the attachment's sink and counts what it queued; false when it refused or
// threw. Past the limit the attachment pauses.
bool offer(TerminalSession& session, SessionAttachment& a, const TerminalFrame& frame) {
    std::optional<std::size_t> queued;
    try {
        if (a.sink) queued = a.sink(frame, report_to(session, a.backlog));
    } catch (...) {
        queued.reset();
    }
    if (!queued) return false;
    const auto bytes = static_cast<std::int64_t>(*queued);
    if (bytes > 0 && a.backlog->outstanding.fetch_add(bytes) + bytes > kBacklogLimit) a.backlog->paused.store(true);
    return true;
}

// With the session lock held: while the attachment is paused and its window has written all it
// was given, the screen is redrawn, then the exit it missed is sent. False when the sink refused.
bool resume(TerminalSession& session, SessionAttachment& a) {
    Backlog& backlog = *a.backlog;
    while (backlog.paused.load() && backlog.outstanding.load() <= 0) {
        backlog.paused.store(false);
        if (!offer(session, a, OutputFrame{screen_redraw(session.state)})) return false;
        if (backlog.paused.load() || !backlog.exit_owed) continue;
        backlog.exit_owed = false;
        if (!offer(session, a, ExitFrame{session.state.exit_code})) return false;
    }
    return true;
}

// Offers the frame to every attachment in order; one whose sink refuses or throws is dropped. A
// paused attachment skips output, and an exit waits for its redraw.
void deliver(TerminalSession& session, const TerminalFrame& frame) {
    SessionState& state = session.state;
    const bool output = std::holds_alternative<OutputFrame>(frame);
    bool dropped = false;
    for (SessionAttachment& a : state.attachments) {
        if (a.backlog->paused.load()) {
            if (!output) a.backlog->exit_owed = true;
            continue;
        }
        if (!offer(session, a, frame) || !resume(session, a)) {
            a.sink = nullptr;
            dropped = true;
        }
    }
    if (dropped) remove_attachments(state, [](const SessionAttachment& a) { return !a.sink; });
}

void catch_up(TerminalSession& session, const Backlog* backlog) {
    std::lock_guard lock(session.state_mutex);
    SessionState& state = session.state;
    for (SessionAttachment& a : state.attachments) {
        if (a.backlog.get() != backlog) continue;
        if (!resume(session, a)) {
            a.sink = nullptr;
            remove_attachments(state, [](const SessionAttachment& gone) { return !gone.sink; });
        }
        return;
    }
}

TerminalInfo info_of(const SessionState& state) {
    return TerminalInfo{state.id, state.name, state.cwd, state.running, state.exit_code};
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ' ';
        text += args[i];
    }
    return text;
}

void start_monitor(Terminals& terminals) {
    if (terminals.monitor_started.exchange(true)) return;
    auto monitor = logging::start_thread("terminal-monitor", kLogTarget, [map = terminals.map] {
        try {
            monitor_sessions(map);
        } catch (const std::exception& e) {
            logging::error(kLogTarget, std::string("the session monitor threw: ") + e.what());
        }
    });
    if (!monitor) {
        // The next start tries again.
        terminals.monitor_started.store(false);
        logging::error(kLogTarget, "could not start the session monitor: " + monitor.error());
        return;
    }
    monitor->detach();
}

}  // namespace

Terminals::Terminals(Options options) : map(std::make_shared<SessionMap>(std::move(options))) {}

Terminals::~Terminals() {
    {
        std::lock_guard lock(map->monitor_mutex);
        map->stopping = true;
    }
    map->monitor_wake.notify_all();
}

void TerminalSession::output(std::string text) { output_reader(*this, std::move(text)); }

void TerminalSession::finish(std::uint32_t session_id, std::optional<std::uint32_t> exit_code) {
    session::finish(*this, session_id, exit_code);
}

void output_reader(TerminalSession& session, std::string text) {
    std::lock_guard lock(session.state_mutex);
    SessionState& state = session.state;
    state.screen.feed(text);
    TerminalFrame frame = OutputFrame{std::move(text)};
    deliver(session, frame);
    // Once the frame is given its text becomes the history's, not copied.
    if (state.history.append(std::move(std::get<OutputFrame>(frame).data))) state.history_trimmed = true;
}

bool History::append(std::string output) {
    const std::size_t size = output.size();
    if (size == 0) return false;
    // A piece of output is taken over when it is large and wastes little room, else copied.
    if (size >= kPiece / 2 && output.capacity() <= 2 * size)
        pieces_.push_back(std::move(output));
    else if (!pieces_.empty() && pieces_.back().size() + size <= kPiece)
        pieces_.back() += output;
    else
        pieces_.emplace_back(output);
    size_ += size;
    if (size_ <= kHistoryLimit) return false;

    std::size_t cut = size_ - kHistoryLimit;
    // To the next character boundary, found in a window that a character may span pieces into: the
    // byte before the mark (so the window is longer than its tail) and four from it. Then past the
    // first line feed from there when there is one.
    std::string around;
    for (auto [piece, at] = locate(cut - 1); piece < pieces_.size() && around.size() < 5; ++piece, at = 0)
        around.append(pieces_[piece], at, 5 - around.size());
    cut += around.size() - 1 - utf8::tail_at_char_boundary(around, around.size() - 1).size();
    auto [piece, at] = locate(cut);
    for (std::size_t scanned = cut; piece < pieces_.size(); ++piece, at = 0) {
        const std::string& p = pieces_[piece];
        const std::size_t line_end = p.find('\n', at);
        if (line_end != std::string::npos) {
            cut = scanned + (line_end - at) + 1;
            break;
        }
        scanned += p.size() - at;
    }
    start_ += cut;
    size_ -= cut;
    while (!pieces_.empty() && start_ >= pieces_.front().size()) {
        start_ -= pieces_.front().size();
        pieces_.pop_front();
    }
    return true;
}

std::pair<std::size_t, std::size_t> History::locate(std::size_t offset) const {
    std::size_t at = start_ + offset;
    std::size_t piece = 0;
    while (piece < pieces_.size() && at >= pieces_[piece].size()) at -= pieces_[piece++].size();
    return {piece, at};
}

std::string History::text() const {
    std::string text;
    text.reserve(size_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) text.append(pieces_[i], i == 0 ? start_ : 0);
    return text;
}

void finish(TerminalSession& session, std::uint32_t session_id, std::optional<std::uint32_t> exit_code) {
    MV_LOG_INFO(kLogTarget, "terminal " + std::to_string(session_id) + ": exited with " +
                                (exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None")));
    std::lock_guard lock(session.state_mutex);
    session.state.running = false;
    session.state.exit_code = exit_code;
    deliver(session, ExitFrame{exit_code});
}

std::string screen_snapshot(const SessionState& state) {
    if (!state.history_trimmed) return std::string(state.history.text());
    std::string text(state.history.text());
    text += state.screen.alternate_screen() ? "\x1b[?1049h" : "\x1b[?1049l";
    text += utf8::lossy(state.screen.render());
    return text;
}

std::string screen_redraw(const SessionState& state) {
    std::string text = "\x1b[H\x1b[2J";
    text += state.screen.alternate_screen() ? "\x1b[?1049h" : "\x1b[?1049l";
    text += utf8::lossy(state.screen.render());
    return text;
}

Result<TerminalAttachment> start_session(Terminals& terminals, launch::LaunchPlan plan, std::uint16_t cols,
                                         std::uint16_t rows, std::string window, FrameSink sink) {
    const std::uint32_t id = terminals.session_counter.fetch_add(1) + 1;
    const auto started = Clock::now();
    auto opened = MV_TRY(pty::open_shell(plan, cols, rows));
    const pty::Size size = pty::clamp_size(cols, rows);
    const pid_t pid = opened.child.pid();
    system::process::TreeHandle killer = opened.child.tree();
    auto reader = opened.master.take_reader();
    auto writer = opened.master.take_writer();
    if (!reader || !writer) {
        killer.signal_tree(SIGKILL);
        return fail(!reader ? reader.error() : writer.error());
    }
    const std::uint32_t attachment_id = terminals.attachment_counter->fetch_add(1) + 1;

    auto session = std::make_shared<TerminalSession>(size.rows, size.cols);
    {
        SessionState& state = session->state;
        state.id = id;
        state.name = launch::shell_display_name(plan.program);
        state.cwd = utf8::lossy(plan.cwd.string());
        state.attachments.push_back(SessionAttachment{std::move(window), std::move(sink), attachment_id});
        state.typing_owner = attachment_id;
    }
    if (pid > 0) session->pid = static_cast<std::int32_t>(pid);
    session->master.emplace(std::move(opened.master));
    session->writer.emplace(std::move(writer).value());
    session->killer = killer;
    {
        std::lock_guard lock(terminals.map->mutex);
        terminals.map->sessions[id] = session;
    }
    MV_LOG_INFO(
        kLogTarget,
        "terminal " + std::to_string(id) + ": started " + plan.program + " " + joined(plan.args) + " in " +
            plan.cwd.string() + " (" +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()) +
            " ms)");
    const Status threads = pty::spawn_threads(id, session, std::move(reader).value(), std::move(opened.child));
    if (!threads) {
        // The threads' start has ended the shell's tree; the session goes again.
        {
            std::lock_guard lock(terminals.map->mutex);
            terminals.map->sessions.erase(id);
        }
        logging::error(kLogTarget, "terminal " + std::to_string(id) + ": " + threads.error());
        return fail(threads.error());
    }
    start_monitor(terminals);
    TerminalInfo info;
    {
        std::lock_guard lock(session->state_mutex);
        info = info_of(session->state);
    }
    return TerminalAttachment{attachment_id, std::move(info), ""};
}

Result<std::shared_ptr<TerminalSession>> find_session(Terminals& terminals, std::uint32_t session_id) {
    std::lock_guard lock(terminals.map->mutex);
    auto it = terminals.map->sessions.find(session_id);
    if (it == terminals.map->sessions.end()) return fail(std::string(kClosed));
    return it->second;
}

std::vector<std::shared_ptr<TerminalSession>> all_sessions(Terminals& terminals) {
    std::vector<std::shared_ptr<TerminalSession>> sessions;
    std::lock_guard lock(terminals.map->mutex);
    sessions.reserve(terminals.map->sessions.size());
    for (const auto& [id, session] : terminals.map->sessions) sessions.push_back(session);
    return sessions;
}

Result<TerminalAttachment> attach(Terminals& terminals, std::uint32_t session_id, std::string window, FrameSink sink) {
    auto session = MV_TRY(find_session(terminals, session_id));
    std::lock_guard lock(session->state_mutex);
    SessionState& state = session->state;
    if (state.closed) return fail(std::string(kClosed));
    const std::uint32_t id = terminals.attachment_counter->fetch_add(1) + 1;
    state.attachments.push_back(SessionAttachment{std::move(window), std::move(sink), id});
    state.typing_owner = id;
    return TerminalAttachment{id, info_of(state), screen_snapshot(state)};
}

void detach(Terminals& terminals, std::uint32_t session_id, std::uint32_t attachment_id) {
    auto session = find_session(terminals, session_id);
    if (!session) return;
    std::lock_guard lock(session.value()->state_mutex);
    remove_attachments(session.value()->state, [&](const SessionAttachment& a) { return a.id == attachment_id; });
}

void detach_window(Terminals& terminals, std::string_view window) {
    for (const auto& session : all_sessions(terminals)) {
        std::lock_guard lock(session->state_mutex);
        remove_attachments(session->state, [&](const SessionAttachment& a) { return a.window == window; });
    }
}

Status claim_input(const SessionState& state, const TerminalSession& session, std::uint32_t attachment_id) {
    if (state.closed || session.exited.load()) return fail(std::string(kClosed));
    if (state.typing_owner == attachment_id) return {};
    return fail(std::string(kNotOwner));
}

Status write_input(Terminals& terminals, std::uint32_t session_id, std::uint32_t attachment_id, std::string_view data) {
    auto session = MV_TRY(find_session(terminals, session_id));
    {
        std::lock_guard lock(session->state_mutex);
        MV_TRY(claim_input(session->state, *session, attachment_id));
    }
    std::lock_guard lock(session->writer_mutex);
    if (!session->writer) return fail(std::string(kClosed));
    return session->writer->write(data);
}

Status resize(Terminals& terminals, std::uint32_t session_id, std::uint32_t attachment_id, std::uint16_t cols,
              std::uint16_t rows) {
    auto session = MV_TRY(find_session(terminals, session_id));
    const pty::Size size = pty::clamp_size(cols, rows);
    {
        std::lock_guard lock(session->state_mutex);
        MV_TRY(claim_input(session->state, *session, attachment_id));
        session->state.screen.resize(size.rows, size.cols);
    }
    std::lock_guard lock(session->master_mutex);
    if (!session->master) return fail(std::string(kClosed));
    return session->master->resize(size.cols, size.rows);
}

std::optional<TerminalInfo> session_info(TerminalSession& session) {
    std::lock_guard lock(session.state_mutex);
    if (session.state.closed) return std::nullopt;
    return info_of(session.state);
}

std::vector<TerminalInfo> list_sessions(Terminals& terminals) {
    std::vector<TerminalInfo> list;
    for (const auto& session : all_sessions(terminals)) {
        if (auto info = session_info(*session)) list.push_back(std::move(*info));
    }
    std::sort(list.begin(), list.end(), [](const TerminalInfo& a, const TerminalInfo& b) { return a.id < b.id; });
    return list;
}

Status close_session(Terminals& terminals, std::uint32_t session_id) { return end_session(terminals.map, session_id); }

void close_all(Terminals& terminals) {
    for (const auto& session : all_sessions(terminals)) {
        if (!session->exited.load()) terminals.map->options.kill(*session, true);
        end_leftovers(*session);
    }
}

}  // namespace morvellan_server::terminal::session
