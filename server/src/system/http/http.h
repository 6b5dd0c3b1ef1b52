// The program's one HTTP client, over libcurl: a request description, a client that keeps its
// connections, and a reply whose status and head come before its body, read whole or as lines.
//
//     http::Client client;                                  // one per caller; keeps connections
//     http::Request request{.method = "POST", .url = base + "/chat/completions", .body = text};
//     request.headers = {{"Content-Type", "application/json"}, http::bearer(key)};
//     request.head_limit = std::chrono::minutes(10);
//     request.stop = &stopping;                             // another thread may end the call
//     MV_TRY(http::Reply reply, client.open(std::move(request)));
//     if (reply.status() / 100 == 2) {
//         MV_TRY(reply.read_lines([&](std::string_view line) { return handle(line); }));
//     } else {
//         MV_TRY(http::Body body, reply.read_whole());     // an error status is an answer too
//     }
//
// Safe by construction: header names must be HTTP tokens and values free of CR, LF and NUL (else
// the call fails before a byte is sent, naming the header, never its value); only http and https,
// also for redirects; TLS is verified; loopback is never reached through a proxy; no error text
// holds the URL's user part or query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace morvellan_server::system::http {

inline constexpr std::string_view kLogTarget = "morvellan_server::system::http";

struct Header {
    std::string name;   // an HTTP token
    std::string value;  // sent as it is; empty is sent as "Name:"
};

// Whether a request may carry the header: its name an HTTP token, its value free of CR, LF and NUL.
bool sendable(const Header& header);

// "Authorization: Bearer <token>".
Header bearer(std::string_view token);
// "Authorization: Basic <base64 of user:password>".
Header basic(std::string_view user, std::string_view password);

// What a whole read does with a body longer than its cap.
enum class OverCap {
    Fail,  // the read fails with a text naming the cap
    Cut,   // the read succeeds with the first `body_cap` bytes and `Body::cut` set
};

using Limit = std::optional<std::chrono::milliseconds>;  // none: no limit

struct Request {
    std::string method = "GET";   // an HTTP token; "HEAD" asks for no body
    std::string url;              // http:// or https://
    std::vector<Header> headers;  // sent in this order
    std::string body;             // sent when not empty, and always for "POST"

    Limit connect_limit = std::chrono::seconds(30);
    Limit head_limit;   // from the start of the call until the reply's head has arrived
    Limit whole_limit;  // the whole call, body included
    Limit idle_limit;   // the longest wait for the next body byte once the head is in
    // The call ends once this time has come, as at a limit ("The request ran out of time"); on the
    // steady clock, so a caller that set it can tell this end from the others.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::size_t body_cap = std::size_t{64} << 20;  // the most `read_whole` keeps
    OverCap over_cap = OverCap::Fail;
    std::size_t line_cap = std::size_t{64} << 20;  // the longest line `read_lines` takes
    int max_redirects = 0;  // 0: a redirect is answered as it is; else followed to http(s) up to this many
    // Offer every content encoding libcurl decodes (gzip, deflate, …) and hand on the decoded body;
    // the caps then count decoded bytes.
    bool decode_content = false;
    // Certificates (PEM) that the server's chain must end in for this request, in place of the
    // system's; TLS is verified all the same.
    std::optional<std::filesystem::path> ca_file;

    // Read while the call runs: once true the call ends within about a second with "The request
    // was stopped". It must outlive the reply.
    const std::atomic<bool>* stop = nullptr;
    // Asked as often as `stop` is read (on the calling thread): true ends the call alike.
    std::function<bool()> stop_when;
};

struct Body {
    std::string bytes;
    bool cut = false;  // OverCap::Cut left bytes out
};

// A reply read whole.
struct Answer {
    int status = 0;
    std::string head;  // the raw head, as `Reply::head`
    Body body;
};

// The value of the first header of that name (ASCII case ignored) in a raw head, without the
// spaces around it; none when the head has no such header.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// The URL without its user part, query and fragment: the form that texts may show.
std::string shown_url(std::string_view url);

// Whether the URL is plain http to this machine, as libcurl reads it: no user, password or login
// options, a host of exactly 127.0.0.1, [::1] or localhost (no zone), and no query or fragment, so
// a path appended to it stays a path. Only such an address may be given a local server's password.
bool local_http(std::string_view url);

// The refusal a request with these headers meets before a byte is sent: a name that is no HTTP
// token, or a value holding CR, LF or NUL (the text names the header, never its value).
Status check_headers(const std::vector<Header>& headers);

// The status code's standard reason phrase ("Not Found"), none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

class Client;

// An answer whose head is in and whose body is still to come. The body is read once, whole or as
// lines, on the thread holding the reply; a reply dropped unread ends the transfer. A read the
// reader ends early keeps the connection when the rest of the body is already in. Its client
// must outlive it and serves no other request while it lives.
class Reply {
public:
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    int status() const;
    // The bytes of the final head as they came: status line, header lines, the empty line.
    const std::string& head() const;
    std::optional<std::string> header(std::string_view name) const { return header_value(head(), name); }

    // The body up to the request's cap, in the request's OverCap mode.
    Result<Body> read_whole();
    // Each line of the body, without its "\n" and a "\r" before it, on this thread as it arrives;
    // a last line without "\n" comes too. `on_line` returning false ends the read early, with
    // success; an exception from it ends the transfer and passes on to the caller. A line longer
    // than the request's line cap fails the read.
    Status read_lines(const std::function<bool(std::string_view line)>& on_line);
    // The same, and `caught_up` runs whenever every line that has come so far was handed to
    // `on_line` and the read is about to wait for more: where a reader that gathers lines hands
    // them on. Returning false ends the read early, with success.
    Status read_lines(const std::function<bool(std::string_view line)>& on_line,
                      const std::function<bool()>& caught_up);

private:
    friend class Client;
    struct Transfer;
    explicit Reply(Transfer* transfer) : transfer_(transfer) {}
    Transfer* transfer_;
};

// Keeps its connections for reuse between requests. One request at a time, from any thread: a
// call while a reply of this client lives fails with "The HTTP client is busy with another
// request".
class Client {
public:
    Client();
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for the head of the final answer. Error statuses are answers.
    // Fails on a refused request (before any byte is sent), a transport failure (libcurl's text),
    // a limit or the stop flag; the reads fail alike, and past their caps.
    Result<Reply> open(Request request);
    // open, then read_whole.
    Result<Answer> fetch(Request request);

private:
    std::unique_ptr<Reply::Transfer> transfer_;
};

}  // namespace morvellan_server::system::http
