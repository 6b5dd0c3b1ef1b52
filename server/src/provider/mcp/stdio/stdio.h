// An MCP server as a child process: JSON-RPC messages one per line on its standard input and
// output, its requests answered, its notifications passed on, the tail of its standard error kept,
// and its whole process tree ended when the last holder lets the transport go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "provider/mcp/pool/subscribers.h"
#include "provider/mcp/pool/transport.h"
#include "result.h"
#include "system/process/child.h"
#include "system/process/stderr_tail.h"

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
    // Takes the waiter out; none when there was none.
    std::shared_ptr<Answer> take(std::uint64_t id);
    // Takes the waiter out and closes it.
    void remove(std::uint64_t id);
    // Closes every waiter: the output has ended.
    void close_all();
    bool output_ended();

private:
    bool ended_ = false;
};

// A line of standard output longer than this is skipped up to its line feed, with one warning.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The newest bytes of the server's standard error kept, for a start error.
inline constexpr std::size_t kStderrTailBytes = 2000;
using system::process::StderrTail;

class StdioTransport : public pool::Transport {
public:
    StdioTransport(std::shared_ptr<StdinPipe> stdin_pipe, std::shared_ptr<PendingRequests> pending,
                   std::shared_ptr<StderrTail> tail, system::process::Child child);
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;
    // Ends the process tree and reaps it.
    ~StdioTransport() override;

    Result<std::shared_ptr<Answer>> send_request(std::uint64_t id, const json::Value& request) override;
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

// The body of the output's reader thread, the only reader of its pipe; it ends at the end of the
// pipe, closing it, and closes every waiter.
void read_stdout(system::process::Fd output, std::shared_ptr<StdinPipe> stdin_pipe,
                 std::shared_ptr<PendingRequests> pending, std::shared_ptr<pool::NotificationSubscribers> subscribers);

}  // namespace morvellan_server::provider::mcp::stdio
