// The limits and waits of the built-in agent's model requests, in one place; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "system/http/http.h"

namespace morvellan_server::harness::agent::request {

// What every request of a turn gets from the HTTP layer: connecting may take 30 s and the answer's
// head must come within 600 s of the send; nothing limits the whole exchange, so a streamed reply
// may last as long as the model writes.
struct ClientLimits {
    system::http::Limit connect = std::chrono::seconds(30);
    system::http::Limit head = std::chrono::seconds(600);
    system::http::Limit whole;
};

struct Limits {
    ClientLimits client;
    // The longest wait for the next line of a streamed reply, and for the next byte of a vision
    // answer or of an error answer's body.
    std::chrono::milliseconds idle{180'000};
    // The HTTP layer's own stall check on a stream: only a backstop behind `idle`, so that the
    // stream's own text is the one that reaches the user.
    std::chrono::milliseconds stream_backstop{190'000};
    // The most of an error answer's or a vision answer's body that is read.
    std::size_t body_cap = std::size_t{8} << 20;
    // The longest line of a stream; a longer one breaks the stream off.
    std::size_t line_cap = std::size_t{64} << 20;
    // Lines read ahead of the attempt's loop.
    std::size_t read_ahead = 256;
    std::chrono::milliseconds get_json_limit{5'000};
    // The longest wait a Retry-After may ask for, in seconds.
    std::uint64_t retry_after_cap = 60;
    // The wait before attempt N+1 without a Retry-After: 2^N seconds, at most this many.
    std::uint64_t backoff_cap = 30;
    // Waits between attempts; sleeps when empty (tests record the waits instead).
    std::function<void(std::chrono::milliseconds)> pause;
};

// The current values (a copy: any thread may read while a test sets them).
Limits limits();

// Test-only: replaces the values while it lives.
class ScopedLimits {
public:
    explicit ScopedLimits(Limits values);
    ~ScopedLimits();
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    Limits saved_;
};

// A request with the turn's client limits.
system::http::Request limited_request(const ClientLimits& client);

}  // namespace morvellan_server::harness::agent::request
