// An MCP server as a child process: JSON-RPC messages one per line on its standard input and
// output, its requests answered, its notifications passed on, the tail of its standard error kept,
// and its whole process tree ended when the last holder lets the transport go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "provider/mcp/pool/subscribers.h"
#include "provider/mcp/pool/transport.h"
#include "result.h"
#include "system/process/child.h"

namespace morvellan_server::provider::mcp::stdio {

using pool::Answer;
using pool::AnswerItem;

// The server's standard input; the lock keeps each line whole.
struct StdinPipe {
    std::mutex lock;
    system::process::Fd fd;
};

// Waiters by request id; at most one per id.
struct PendingRequests {
    std::mutex lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<Answer>> waiters;
    // Stores the waiter, closing one that was there under the same id.
    void add(std::uint64_t id, std::shared_ptr<Answer> answer);
    // Takes the waiter out (closing it when `close` says so); none when there was none.
    std::shared_ptr<Answer> take(std::uint64_t id);
    void remove(std::uint64_t id);
    // Closes every waiter: the output has ended.
    void close_all();
    bool output_ended();

private:
    bool ended_ = false;
};

// A standard-output line longer than this is skipped up to its line feed, with one warning.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What one read leaves of a line whose end has not come yet.
struct LineState {
    std::string line;
    bool skipping = false;  // inside a line longer than kMaxLineBytes
};

// The newest bytes of the server's standard error, at most kStderrTailBytes, from a character
// boundary, each line followed by a line feed.
inline constexpr std::size_t kStderrTailBytes = 2000;
struct StderrTail {
    std::mutex lock;
    std::string text;
    void append_line(std::string_view line);
    std::string read();

    // The pipe, read by the keeper thread and by a start error that needs what the server wrote
    // before its answer (the keeper may not have read it yet); whoever reads holds the lock.
    std::mutex pipe_lock;
    system::process::Fd pipe;  // closed by the keeper at its end
    LineState lines;
    bool ended = false;  // a read found the end or a failure
    // A line that was not UTF-8 stops the tail; the pipe is still drained, as a server whose
    // standard error is closed dies at its next write to it.
    bool stopped = false;
    // Holding pipe_lock: takes in what the pipe holds now, without waiting.
    void take_waiting();
};

// The server's standard output and the turn to read it. A caller waiting for its answer takes the
// turn and reads for itself, so the answer needs no hand-off from another thread; the reader
// thread reads while no caller waits (notifications, the server's own requests, the end).
class StdoutReader {
public:
    // The reader thread leaves the turn this long to a caller that let it go, as callers in a row
    // come back at once and would otherwise wait for the thread to hand it over.
    static constexpr std::chrono::milliseconds kIdleGrace{10};

    StdoutReader(system::process::Fd output, system::process::Fd wake, std::shared_ptr<StdinPipe> stdin_pipe,
                 std::shared_ptr<PendingRequests> pending, std::shared_ptr<pool::NotificationSubscribers> subscribers);

    // Before a request goes out: the reader thread is asked for the turn while the server works.
    void expect_answer();
    // The request could not be sent.
    void forget_answer();
    // After expect_answer: waits for the request's answer, reading the output whenever the turn
    // is free, until the deadline; `cancelled` is asked whenever kWaitStep passes.
    pool::CallEnd wait(Answer& answer, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& cancelled, std::optional<AnswerItem>& out);
    // The reader thread's body: reads while no caller waits, until the output ends.
    void read_while_idle();

private:
    bool read_once(const Answer* own, bool& others);
    pool::CallEnd read_for(Answer& answer, std::chrono::steady_clock::time_point deadline,
                           std::chrono::steady_clock::time_point& next_look, const std::function<bool()>& cancelled,
                           std::optional<AnswerItem>& out);
    void end_output();
    void poke();

    // Used by the turn's holder alone.
    system::process::Fd output_;
    LineState lines_;

    const system::process::Fd wake_;  // an eventfd: a caller wants the turn back from the reader thread
    const std::shared_ptr<StdinPipe> stdin_;
    const std::shared_ptr<PendingRequests> pending_;
    const std::shared_ptr<pool::NotificationSubscribers> subscribers_;

    std::mutex lock_;                  // guards what follows
    std::condition_variable changed_;  // the turn came free, an answer went out, or the output ended
    bool taken_ = false;
    std::chrono::steady_clock::time_point released_at_;  // when a caller last let the turn go
    bool thread_holds_ = false;
    bool poked_ = false;
    int callers_ = 0;  // callers between expect_answer and the turn or their answer
    bool ended_ = false;
};

class StdioTransport : public pool::Transport {
public:
    StdioTransport(std::shared_ptr<StdinPipe> stdin_pipe, std::shared_ptr<PendingRequests> pending,
                   std::shared_ptr<StderrTail> tail, std::shared_ptr<StdoutReader> reader,
                   system::process::Child child);
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;
    // Ends the process tree and reaps it.
    ~StdioTransport() override;

    Result<std::shared_ptr<Answer>> send_request(std::uint64_t id, const json::Value& request) override;
    // Sends, then reads the answer on the calling thread when no other reader holds the turn.
    pool::CallEnd call(std::uint64_t id, const json::Value& request, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& cancelled, std::optional<AnswerItem>& out) override;
    void send_notification(const json::Value& message) override;
    // Drops the waiter, then writes the notice.
    void cancel(std::uint64_t id, const json::Value& notice) override;
    bool usable() override;
    bool can_answer() override;
    std::string start_error_detail() override;

    StdinPipe& stdin_pipe() { return *stdin_; }
    PendingRequests& pending() { return *pending_; }
    StderrTail& stderr_tail() { return *tail_; }
    pid_t pid() const { return child_.pid(); }

private:
    friend bool is_running(StdioTransport& transport);
    std::shared_ptr<StdinPipe> stdin_;
    std::shared_ptr<PendingRequests> pending_;
    std::shared_ptr<StderrTail> tail_;
    std::shared_ptr<StdoutReader> reader_;
    std::mutex child_lock_;
    system::process::Child child_;
};

// Starts the trimmed command with the arguments and the environment entries (which win over
// inherited ones, PATH included), and the two reader threads. "Could not start {command}: {why}".
Result<std::unique_ptr<StdioTransport>> spawn_server(const std::string& command, const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     std::shared_ptr<pool::NotificationSubscribers> subscribers);

// Registers the waiter, then writes the request; a failed write removes the waiter again.
Result<std::shared_ptr<Answer>> send_request(StdioTransport& transport, std::uint64_t id, const json::Value& request);

// One compact line. "The MCP server closed: {why}".
Status write_message(StdinPipe& stdin_pipe, const json::Value& message);

// True while the process has not exited (a failed question counts as exited).
bool is_running(StdioTransport& transport);

// The bodies of the two reader threads; each ends at the end of its pipe.
void read_stdout(std::shared_ptr<StdoutReader> reader);
void keep_stderr_tail(std::shared_ptr<StderrTail> tail);

}  // namespace morvellan_server::provider::mcp::stdio
