// What the MCP client needs of a way to reach a server (a child process, or streamable HTTP):
// requests with one answer each, notifications, cancel notices, and whether it is still usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "result.h"
#include "system/channel/one_answer.h"

namespace morvellan_server::provider::mcp::pool {

// What a request waits for: the server's whole response, or a failure text of the transport.
using AnswerItem = Result<json::Value>;
using Answer = system::channel::OneAnswer<AnswerItem>;

// A request's wait looks at its cancel check whenever this long passes without the answer.
inline constexpr std::chrono::milliseconds kWaitStep{200};

// How a request's wait on the calling thread ended.
enum class CallEnd { Answered, Closed, Cancelled, TimedOut };

class Transport {
public:
    virtual ~Transport() = default;
    // Sends the request under its id; the receiver gets at most one answer item, and sees the
    // channel closed when the transport drops the waiter. A failure known at once is returned.
    virtual Result<std::shared_ptr<Answer>> send_request(std::uint64_t id, const json::Value& request) = 0;
    // Sends the request and waits on the calling thread for its answer item (moved into `out` on
    // Answered, a failure known at once included) until the deadline, asking `cancelled` (when set)
    // whenever kWaitStep passes without the answer. Closed: the transport dropped the waiter. By
    // default over send_request and its channel; a transport may read the answer on this thread.
    virtual CallEnd call(std::uint64_t id, const json::Value& request, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& cancelled, std::optional<AnswerItem>& out);
    // Failures are ignored.
    virtual void send_notification(const json::Value& message) = 0;
    // Stops waiting for the id and tells the server; never waits for the server.
    virtual void cancel(std::uint64_t id, const json::Value& notice) = 0;
    virtual bool usable() = 0;
    // Whether a request could still be answered: usable, and for a process server its output
    // still open (a killed process closes it a moment before it can be seen to have exited).
    virtual bool can_answer() { return usable(); }
    // Detail for a start error: a process server's recent standard error, trimmed; else empty.
    virtual std::string start_error_detail() { return {}; }
};

}  // namespace morvellan_server::provider::mcp::pool
