#include "provider/mcp/stdio/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "logging/log.h"
#include "logging/thread.h"
#include "provider/probe/locator.h"
#include "system/os_error.h"
#include "system/process/fd.h"
#include "system/scope/cgroup.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::stdio {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::stdio";
constexpr std::size_t kReadBuffer = 8192;
using Clock = std::chrono::steady_clock;

// Hands each whole line of the chunk to `on_line` (its line feed and a carriage return before it
// removed), keeping an unfinished one in the state; false at a line that is not UTF-8 or when
// `on_line` returns false. A line longer than kMaxLineBytes is skipped up to its line feed, with
// one warning.
template <class OnLine>
bool take_lines(LineState& state, std::string_view chunk, OnLine on_line) {
    std::string& line = state.line;
    while (!chunk.empty()) {
        const std::size_t feed = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, feed);
        if (!state.skipping) {
            if (line.size() + piece.size() > kMaxLineBytes) {
                logging::warn(kLogTarget, "skipped a line of an MCP server's output longer than " +
                                              std::to_string(kMaxLineBytes >> 20) + " MiB");
                state.skipping = true;
                line.clear();
                line.shrink_to_fit();
            } else {
                line.append(piece);
            }
        }
        if (feed == std::string_view::npos) break;
        chunk.remove_prefix(feed + 1);
        if (state.skipping) {
            state.skipping = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!utf8::is_valid(line)) return false;
        if (!on_line(line)) return false;
        line.clear();
    }
    return true;
}

json::Value reply_to(const json::Value& request) {
    json::Value reply = json::Value::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = request["id"];
    const json::Value& method = request["method"];
    if (method.is_string() && method.get_ref<const std::string&>() == "ping") {
        reply["result"] = json::Value::object();
    } else {
        reply["error"] = json::Value{{"code", -32601}, {"message", "Not supported"}};
    }
    return reply;
}

// Answers the server's request, hands a response to its waiter (returned) or a notification to
// the subscribers; anything else is dropped.
const Answer* route_line(std::string_view line, StdinPipe& stdin_pipe, PendingRequests& pending,
                         pool::NotificationSubscribers* subscribers) {
    Result<json::Value> parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return nullptr;
    json::Value& message = *parsed;
    const bool has_id = message.contains("id");
    const bool has_method = message.contains("method");
    if (has_id && has_method) {
        (void)write_message(stdin_pipe, reply_to(message));
    } else if (has_id) {
        const json::Value& id = message["id"];
        const bool usable = id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
        if (!usable) return nullptr;
        if (std::shared_ptr<Answer> waiter = pending.take(id.get<std::uint64_t>())) {
            waiter->send(std::move(message));
            return waiter.get();
        }
    } else if (has_method && subscribers != nullptr) {
        pool::notify_subscribers(*subscribers, message, line.size());
    }
    return nullptr;
}

Result<system::process::Fd> make_wake_fd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return system::os_error(errno);
    return system::process::Fd(fd);
}

}  // namespace

void PendingRequests::add(std::uint64_t id, std::shared_ptr<Answer> answer) {
    std::shared_ptr<Answer> earlier;
    {
        std::lock_guard guard(lock);
        auto [it, inserted] = waiters.try_emplace(id, answer);
        if (!inserted) earlier = std::exchange(it->second, std::move(answer));
    }
    if (earlier) earlier->close();
}

std::shared_ptr<Answer> PendingRequests::take(std::uint64_t id) {
    std::lock_guard guard(lock);
    auto it = waiters.find(id);
    if (it == waiters.end()) return nullptr;
    std::shared_ptr<Answer> answer = std::move(it->second);
    waiters.erase(it);
    return answer;
}

void PendingRequests::remove(std::uint64_t id) {
    if (std::shared_ptr<Answer> answer = take(id)) answer->close();
}

void PendingRequests::close_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Answer>> gone;
    {
        std::lock_guard guard(lock);
        gone.swap(waiters);
        ended_ = true;
    }
    for (auto& [id, answer] : gone) answer->close();
}

bool PendingRequests::output_ended() {
    std::lock_guard guard(lock);
    return ended_;
}

void StderrTail::append_line(std::string_view line) {
    std::lock_guard guard(lock);
    text.append(line);
    text.push_back('\n');
    if (text.size() <= kStderrTailBytes) return;
    std::size_t cut = text.size() - kStderrTailBytes;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
}

std::string StderrTail::read() {
    std::lock_guard guard(lock);
    return text;
}

StdoutReader::StdoutReader(system::process::Fd output, system::process::Fd wake, std::shared_ptr<StdinPipe> stdin_pipe,
                           std::shared_ptr<PendingRequests> pending,
                           std::shared_ptr<pool::NotificationSubscribers> subscribers)
    : output_(std::move(output)),
      wake_(std::move(wake)),
      stdin_(std::move(stdin_pipe)),
      pending_(std::move(pending)),
      subscribers_(std::move(subscribers)) {}

void StdoutReader::poke() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    (void)!::write(wake_.get(), &one, sizeof one);
}

void StdoutReader::expect_answer() {
    std::lock_guard guard(lock_);
    ++callers_;
    if (thread_holds_ && !poked_) {
        poked_ = true;
        poke();
    }
}

void StdoutReader::forget_answer() {
    std::lock_guard guard(lock_);
    --callers_;
}

// One read of the output, its lines handled; false at the end of the output, a read failure or a
// line that is not UTF-8. `others`: a waiter other than `own` got its answer.
bool StdoutReader::read_once(const Answer* own, bool& others) {
    char buffer[kReadBuffer];
    Result<std::size_t> got = system::process::read_some(output_, buffer, sizeof buffer);
    if (!got || *got == 0) return false;
    return take_lines(lines_, std::string_view(buffer, *got), [&](std::string_view line) {
        const Answer* answered = route_line(line, *stdin_, *pending_, subscribers_.get());
        others = others || (answered != nullptr && answered != own);
        return true;
    });
}

void StdoutReader::end_output() {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
    }
    output_.reset();
    pending_->close_all();
    changed_.notify_all();
}

pool::CallEnd StdoutReader::wait(Answer& answer, Clock::time_point deadline, const std::function<bool()>& cancelled,
                                 std::optional<AnswerItem>& out) {
    Clock::time_point next_look = Clock::now() + pool::kWaitStep;
    std::unique_lock guard(lock_);
    const auto leave = [&](pool::CallEnd end) {
        --callers_;
        return end;
    };
    for (;;) {
        switch (answer.try_take(out)) {
            case Answer::Wait::Arrived: return leave(pool::CallEnd::Answered);
            case Answer::Wait::Closed: return leave(pool::CallEnd::Closed);
            case Answer::Wait::TimedOut: break;
        }
        if (!taken_ && !ended_) {
            taken_ = true;
            --callers_;
            guard.unlock();
            const pool::CallEnd end = read_for(answer, deadline, next_look, cancelled, out);
            guard.lock();
            taken_ = false;
            released_at_ = Clock::now();
            // The reader thread looks again by itself; only callers waiting for the turn are woken.
            const bool waiting = callers_ > 0;
            guard.unlock();
            if (waiting) changed_.notify_all();
            return end;
        }
        if (thread_holds_ && !poked_) {
            poked_ = true;
            poke();
        }
        changed_.wait_until(guard, std::min(next_look, deadline));
        const Clock::time_point now = Clock::now();
        if (now < next_look && now < deadline) continue;
        next_look = now + pool::kWaitStep;
        guard.unlock();
        const bool stop = cancelled && cancelled();
        guard.lock();
        if (stop) return leave(pool::CallEnd::Cancelled);
        if (now >= deadline) return leave(pool::CallEnd::TimedOut);
    }
}

// Holding the turn: reads until the answer is in, the output ends, the cancel check or the deadline.
pool::CallEnd StdoutReader::read_for(Answer& answer, Clock::time_point deadline, Clock::time_point& next_look,
                                     const std::function<bool()>& cancelled, std::optional<AnswerItem>& out) {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_look || now >= deadline) {
            next_look = now + pool::kWaitStep;
            if (cancelled && cancelled()) return pool::CallEnd::Cancelled;
            if (now >= deadline) return pool::CallEnd::TimedOut;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(next_look, deadline) - now);
        pollfd ready{output_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        bool others = false;
        const bool more = polled > 0 && read_once(&answer, others);
        if (!more) end_output();
        if (others) {
            // Another caller's answer may have gone out: it waits on the turn's change.
            { std::lock_guard guard(lock_); }
            changed_.notify_all();
        }
        switch (answer.try_take(out)) {
            case Answer::Wait::Arrived: return pool::CallEnd::Answered;
            case Answer::Wait::Closed: return pool::CallEnd::Closed;
            case Answer::Wait::TimedOut: break;
        }
        if (!more) return pool::CallEnd::Closed;
    }
}

void StdoutReader::read_while_idle() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (ended_) return;
        const Clock::time_point now = Clock::now();
        if (taken_ || callers_ > 0 || now < released_at_ + kIdleGrace) {
            changed_.wait_until(guard, std::max(now, released_at_) + kIdleGrace);
            continue;
        }
        taken_ = thread_holds_ = true;
        guard.unlock();
        pollfd ready[2] = {{output_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int polled = ::poll(ready, 2, -1);
        bool more = polled >= 0 || errno == EINTR;
        bool others = false;
        if (polled > 0) {
            if (ready[1].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            if (ready[0].revents != 0) more = read_once(nullptr, others);
        }
        if (!more) end_output();
        guard.lock();
        taken_ = thread_holds_ = poked_ = false;
        if (callers_ > 0) {
            guard.unlock();
            changed_.notify_all();
            guard.lock();
        }
    }
}

StdioTransport::StdioTransport(std::shared_ptr<StdinPipe> stdin_pipe, std::shared_ptr<PendingRequests> pending,
                               std::shared_ptr<StderrTail> tail, std::shared_ptr<StdoutReader> reader,
                               system::process::Child child)
    : stdin_(std::move(stdin_pipe)),
      pending_(std::move(pending)),
      tail_(std::move(tail)),
      reader_(std::move(reader)),
      child_(std::move(child)) {}

StdioTransport::~StdioTransport() {
    std::lock_guard guard(child_lock_);
    // The whole tree, so no grandchild keeps the output pipes (and their readers) open.
    child_.kill_tree(SIGKILL);
    (void)child_.wait();
}

Result<std::unique_ptr<StdioTransport>> spawn_server(const std::string& command, const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     std::shared_ptr<pool::NotificationSubscribers> subscribers) {
    // Made first, so a failure leaves no process to end.
    system::process::Fd wake =
        MV_TRY_WITH(make_wake_fd(), [&](Error e) { return fail("Could not start " + command + ": " + e.message); });
    system::process::Command run = probe::program_command(utf8::trim_space(command));
    for (const std::string& arg : args) run.arg(arg);
    for (const auto& [name, value] : env) run.set_env(name, value);
    run.stdin_stream = system::process::PipeStream{};
    run.stdout_stream = system::process::PipeStream{};
    run.stderr_stream = system::process::PipeStream{};
    auto child = MV_TRY_WITH(system::scope::spawn_supervised(run),
                             [&](Error e) { return fail("Could not start " + command + ": " + e.message); });
    if (!child.stdin_pipe()) return fail("No stdin");
    if (!child.stdout_pipe()) return fail("No stdout");
    if (!child.stderr_pipe()) return fail("No stderr");

    auto stdin_pipe = std::make_shared<StdinPipe>();
    stdin_pipe->fd = std::move(child.stdin_pipe());
    auto pending = std::make_shared<PendingRequests>();
    auto tail = std::make_shared<StderrTail>();
    tail->pipe = std::move(child.stderr_pipe());
    logging::spawn_detached("mcp-stderr", kLogTarget, [tail] { keep_stderr_tail(tail); });
    auto reader = std::make_shared<StdoutReader>(std::move(child.stdout_pipe()), std::move(wake), stdin_pipe, pending,
                                                 std::move(subscribers));
    logging::spawn_detached("mcp-stdout", kLogTarget, [reader] { read_stdout(reader); });
    return std::make_unique<StdioTransport>(std::move(stdin_pipe), std::move(pending), std::move(tail),
                                            std::move(reader), std::move(child));
}

Status write_message(StdinPipe& stdin_pipe, const json::Value& message) {
    std::string line = json::write_text(message);
    line.push_back('\n');
    std::lock_guard guard(stdin_pipe.lock);
    MV_TRY_WITH(system::process::write_all(stdin_pipe.fd, line),
                [](Error e) { return fail("The MCP server closed: " + e.message); });
    return {};
}

Result<std::shared_ptr<Answer>> send_request(StdioTransport& transport, std::uint64_t id, const json::Value& request) {
    auto answer = std::make_shared<Answer>();
    // Registered before the line goes out, so the answer always finds its waiter.
    transport.pending().add(id, answer);
    MV_TRY_WITH(write_message(transport.stdin_pipe(), request), [&](Error e) {
        transport.pending().remove(id);
        return e;
    });
    return answer;
}

Result<std::shared_ptr<Answer>> StdioTransport::send_request(std::uint64_t id, const json::Value& request) {
    return stdio::send_request(*this, id, request);
}

pool::CallEnd StdioTransport::call(std::uint64_t id, const json::Value& request, Clock::time_point deadline,
                                   const std::function<bool()>& cancelled, std::optional<AnswerItem>& out) {
    reader_->expect_answer();
    Result<std::shared_ptr<Answer>> sent = stdio::send_request(*this, id, request);
    if (!sent) {
        reader_->forget_answer();
        out.emplace(std::move(sent).take_error());
        return pool::CallEnd::Answered;
    }
    return reader_->wait(**sent, deadline, cancelled, out);
}

void StdioTransport::send_notification(const json::Value& message) { (void)write_message(*stdin_, message); }

void StdioTransport::cancel(std::uint64_t id, const json::Value& notice) {
    pending_->remove(id);
    (void)write_message(*stdin_, notice);
}

bool StdioTransport::usable() { return is_running(*this); }

bool StdioTransport::can_answer() { return !pending_->output_ended() && is_running(*this); }

std::string StdioTransport::start_error_detail() {
    {
        std::lock_guard guard(tail_->pipe_lock);
        tail_->take_waiting();
    }
    return std::string(utf8::trim_space(tail_->read()));
}

bool is_running(StdioTransport& transport) {
    std::lock_guard guard(transport.child_lock_);
    Result<std::optional<system::process::ExitStatus>> status = transport.child_.try_wait();
    return status && !status->has_value();
}

void read_stdout(std::shared_ptr<StdoutReader> reader) { reader->read_while_idle(); }

namespace {

// Holding the pipe lock: one read of at most what the pipe holds and at most `most` bytes (so it
// never waits), their count added to `taken`; false at the end of the pipe or a read failure.
bool read_waiting(StderrTail& tail, bool hung_up, std::size_t most = kReadBuffer, std::size_t* taken = nullptr) {
    int waiting = 0;
    if (::ioctl(tail.pipe.get(), FIONREAD, &waiting) != 0) return false;
    if (waiting <= 0) return !hung_up;
    char buffer[kReadBuffer];
    const std::size_t room = std::min({sizeof buffer, static_cast<std::size_t>(waiting), most});
    Result<std::size_t> got = system::process::read_some(tail.pipe, buffer, room);
    if (!got || *got == 0) return false;
    if (taken != nullptr) *taken += *got;
    if (tail.stopped) return true;
    tail.stopped = !take_lines(tail.lines, std::string_view(buffer, *got), [&](std::string_view line) {
        tail.append_line(line);
        return true;
    });
    return true;
}

}  // namespace

void StderrTail::take_waiting() {
    int waiting = 0;
    if (ended || ::ioctl(pipe.get(), FIONREAD, &waiting) != 0 || waiting <= 0) return;
    // Only what is there now: a server that floods its standard error faster than the lines are
    // taken would otherwise hold the failed start for ever.
    const auto wanted = static_cast<std::size_t>(waiting);
    std::size_t taken = 0;
    while (!ended && taken < wanted) {
        const std::size_t before = taken;
        // Only the keeper closes the pipe, as it may be waiting on it.
        if (!read_waiting(*this, false, wanted - taken, &taken)) ended = true;
        if (taken == before) return;
    }
}

void keep_stderr_tail(std::shared_ptr<StderrTail> tail) {
    for (;;) {
        pollfd ready{tail->pipe.get(), POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::lock_guard guard(tail->pipe_lock);
        if (tail->ended || !read_waiting(*tail, (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)) break;
    }
    std::lock_guard guard(tail->pipe_lock);
    tail->ended = true;
    tail->pipe.reset();
}

}  // namespace morvellan_server::provider::mcp::stdio
