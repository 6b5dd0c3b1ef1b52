// The loop every log writer thread runs: messages taken from its channel in batches, one flush
// when the channel is empty, flush barriers answered once what was sent before them is written,
// and entries the channel dropped reported by one warning line before the next one written.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "logging/channel.h"

namespace morvellan_server::logging {

// Sent by a caller that waits until everything it logged before is written.
struct Barrier {
    std::promise<void> done;
};

// The warning line's text for `n` entries the channel dropped.
inline std::string dropped_text(std::uint64_t n) { return std::to_string(n) + " log entries dropped"; }

// Sends a barrier and waits for it; returns at once when the channel is closed.
template <class Message>
void wait_for_writer(Channel<Message>& channel) {
    Barrier b;
    auto done = b.done.get_future();
    if (channel.send(std::move(b))) done.wait();
}

// Runs until the channel is closed and drained. `write` gets each message that is not a barrier
// (Message is a variant holding Barrier); one that throws costs that message, not the log. After
// drops, `warn(n, next)` is called before `write(next)` and says whether it wrote the warning line
// for `next`; until one does, the count waits for the message after.
template <class Message, class Write, class Flush, class Warn>
void run_writer(Channel<Message>& channel, Write&& write, Flush&& flush, Warn&& warn) {
    std::deque<typename Channel<Message>::Item> batch;
    std::vector<Barrier> barriers;
    std::uint64_t dropped = 0;
    while (channel.receive_all(batch)) {
        while (!batch.empty()) {
            for (auto& item : batch) {
                dropped += item.dropped_before;
                Message& m = item.message;
                if (auto* b = std::get_if<Barrier>(&m)) {
                    barriers.push_back(std::move(*b));
                    continue;
                }
                try {
                    if (dropped > 0 && warn(dropped, m)) dropped = 0;
                    write(m);
                } catch (...) {
                    // Dropped: the log goes on with the next message.
                }
            }
            batch.clear();
            channel.try_receive_all(batch);
        }
        flush();
        for (Barrier& b : barriers) b.done.set_value();
        barriers.clear();
    }
}

}  // namespace morvellan_server::logging
