// The local relay: one loopback TCP listener through which the program's helper processes (the
// permission hook, the MCP proxy) reach the running application. The first line of a connection
// carries the token and says what the connection is for: one hook request answered with one line,
// or a stream of JSON-RPC messages for a pool server or, bound to a chat, the program's own server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "provider/mcp/pool/subscribers.h"
#include "provider/mcp/relay/handlers.h"
#include "provider/mcp/relay/lines.h"
#include "provider/mcp/relay/relay_info.h"
#include "system/process/fd.h"

namespace morvellan_server::provider::mcp::relay {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::relay";
// The warning's target is the MCP configuration's, where the user looks for MCP trouble.
inline constexpr std::string_view kWarnTarget = "morvellan_server::provider::mcp::config";

inline constexpr std::string_view kRefusedByRule =
    "A Morvellan permission rule refuses this call. Do not try it again.";
inline constexpr std::string_view kNotRunning = "Morvellan is not running the MCP server ";
inline constexpr std::chrono::seconds kRelayedCallLimit{600};
// Past this many, a connection's request is answered with an error at once.
inline constexpr std::size_t kRequestsInFlight = 64;
inline constexpr std::string_view kTooManyRequests = "Morvellan is already answering 64 requests of this connection";

// What anybody on the machine may cost the relay before the token is checked: the first line's
// size and time, the connections waiting for theirs (a newcomer to a full pool closes the oldest
// that has sent nothing yet, else the oldest, so a flood cannot shut out the owner's helpers, which
// send their line at once), and the pause
// after an accept that failed for want of resources. Tests shorten them.
struct RelayLimits {
    std::size_t first_line_bytes = std::size_t{16} << 20;
    std::chrono::milliseconds first_line_time{2'000};
    int waiting_connections = 64;
    std::chrono::milliseconds accept_pause{100};
};
RelayLimits relay_limits();
void set_relay_limits(RelayLimits limits);

// How often accepting failed, how many connections wait for their first line, and how many were
// closed to make room for newer ones; for tests.
struct RelayCounts {
    std::uint64_t accept_failures = 0;
    int waiting = 0;
    std::uint64_t pushed_out = 0;
};
RelayCounts relay_counts();

// Compact JSON text of a request's id to the cancel flags of the requests running under it, oldest
// first: a cancel reaches the latest, the connection's end reaches all.
struct InFlightRequests {
    std::mutex lock;
    std::multimap<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};

// Compact JSON text of a rewritten progress token to the token the client sent.
struct ProgressTokenMap {
    std::mutex lock;
    std::map<std::string, json::Value> tokens;
};

struct RelayedRequest {
    std::string method;
    std::string server;
    std::optional<std::string> thread;
    json::Value params;  // null when the request had none; its progress token rewritten
    json::Value id;
    std::optional<json::Value> rewritten_token;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<InFlightRequests> in_flight;
    std::shared_ptr<ProgressTokenMap> progress_tokens;
    std::shared_ptr<LineWriter> writer;
    // The connection's notification channel, when it has one: the reply goes out through it, after
    // the server's notifications that came before the answer, and the rewritten token is forgotten
    // only then.
    std::shared_ptr<pool::NotificationChannel> notifications;
};

// Listens on 127.0.0.1 at a port the system picks, publishes the record and the relay file, then
// accepts for ever. Returns only when the relay could not start, with the error text. A relay
// file that cannot be written leaves the record set (hooks take port and token from their
// environment) and the relay serving, with `relay_running` false; that failure is logged.
std::string run_relay();

// Starts the relay thread once per process; later calls do nothing. The thread logs why the relay
// did not start.
void spawn_relay();

// Ends the own server's connections bound to the chat: their proxies see the end and exit. Waits
// (a second at most) until each proxy's own end came, so an agent closed after this finds them
// gone rather than stopping them itself (Codex waits two seconds on each MCP server it stops).
void end_chat_connections(std::string_view chat);

// The body of one connection's thread.
void serve_connection(system::process::Fd socket, std::string token);

// The handler's answer for the request's "hook" member (null when missing), or the default reply
// without a handler.
json::Value hook_reply(const std::optional<HookRequestHandler>& handler, json::Value default_reply,
                       const json::Value& request, const CancelCheck& cancelled);

// The body of one request's thread: answers it, forgets it, and writes the reply line.
void run_relayed_request(RelayedRequest request);

// The body of a connection's notification thread: writes its pool server's notifications, progress
// notifications only for tokens of this connection and with the client's own token, and the
// replies the request threads hand it, in the order they came. Ends when the channel closes or a
// write fails.
void forward_notifications(std::shared_ptr<pool::NotificationChannel> channel, std::shared_ptr<ProgressTokenMap> tokens,
                           std::shared_ptr<LineWriter> writer);

// A new random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_hex_uuid();

}  // namespace morvellan_server::provider::mcp::relay
