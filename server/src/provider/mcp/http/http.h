// An MCP server over streamable HTTP: each message one POST to the server's URL, the answer read
// from that POST's response as one JSON body or an event stream, the session id kept between
// POSTs, and the transport marked dead once the server is out of reach or its session is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/mcp/pool/subscribers.h"
#include "provider/mcp/pool/transport.h"
#include "result.h"
#include "system/http/http.h"

namespace morvellan_server::provider::mcp::http {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::http";

using pool::Answer;
using pool::AnswerItem;

// Sent until the server's initialize answer names a version of its own.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// One event's data; a server sending more is cut off.
inline constexpr std::size_t kMaxEventBytes = std::size_t{64} << 20;
// The first this many characters of an error status's body make its text.
inline constexpr std::size_t kErrorBodyChars = 300;
// The longest one exchange may take.
inline constexpr std::chrono::seconds kWholeLimit{600};

// What ends an exchange on the calling thread early: the caller's deadline, and its cancel check,
// asked whenever the HTTP layer looks at its limits. Neither clears `alive`.
struct Until {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<bool()> cancelled;
};

// What every exchange of one transport shares.
struct HttpShare {
    std::string url;
    std::map<std::string, std::string> headers;
    std::shared_ptr<pool::NotificationSubscribers> subscribers;
    std::atomic<bool> alive{true};  // only ever goes from set to cleared

    std::mutex session_lock;  // guards the two below
    std::optional<std::string> session;
    std::string protocol_version{kProtocolVersion};

    // The HTTP agent: a client serves one request at a time, so exchanges in flight each take one
    // and put it back, keeping its connection for the next.
    std::mutex clients_lock;
    std::vector<std::unique_ptr<system::http::Client>> idle_clients;
};

class HttpTransport : public pool::Transport {
public:
    explicit HttpTransport(std::shared_ptr<HttpShare> share) : share_(std::move(share)) {}
    // Starts the request's exchange thread; the answer comes on the channel.
    Result<std::shared_ptr<Answer>> send_request(std::uint64_t id, const json::Value& request) override;
    // The exchange on the calling thread: no thread to start and none to wake with the answer.
    pool::CallEnd call(std::uint64_t id, const json::Value& request, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& cancelled, std::optional<AnswerItem>& out) override;
    // Posted on the calling thread; the response and any failure are dropped.
    void send_notification(const json::Value& message) override;
    // Posts the notice on a thread of its own; the exchange's late answer is dropped.
    void cancel(std::uint64_t id, const json::Value& notice) override;
    bool usable() override { return share_->alive.load(); }

    HttpShare& share() { return *share_; }

private:
    std::shared_ptr<HttpShare> share_;
};

// A new transport; nothing is sent.
std::unique_ptr<HttpTransport> connect(std::string url, std::map<std::string, std::string> headers,
                                       std::shared_ptr<pool::NotificationSubscribers> subscribers);

// One POST on the client, up to the response's head: the response with any status, or "Could not
// reach {url}: {why}" (which clears `alive`, unless the caller gave up). A response's valid
// "mcp-session-id" becomes the session.
Result<system::http::Reply> post(HttpShare& share, system::http::Client& client, const json::Value& message,
                                 const Until& until = {});

// An idle client of the transport, or a new one; give_back keeps it for the next exchange.
std::unique_ptr<system::http::Client> take_client(HttpShare& share);
void give_back(HttpShare& share, std::unique_ptr<system::http::Client> client);

Result<std::shared_ptr<Answer>> send_request(std::shared_ptr<HttpShare> share, std::uint64_t id,
                                             const json::Value& request);

// The body of a request's thread: posts, reads the answer, and sends exactly one result.
void exchange(const std::shared_ptr<Answer>& answer, const json::Value& message, HttpShare& share, std::uint64_t id);

// One whole exchange on the calling thread: the server's answer or the failure text.
AnswerItem exchange_result(const json::Value& message, HttpShare& share, std::uint64_t id, const Until& until = {});

// The body of a notification's thread: posts and drops the response.
void post_notification(HttpShare& share, const json::Value& message);

}  // namespace morvellan_server::provider::mcp::http
