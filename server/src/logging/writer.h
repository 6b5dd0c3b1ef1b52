// The loop every log writer thread runs: messages taken from its channel in batches, one flush
// when the channel is empty, and flush barriers answered once what was sent before them is written.
#pragma once

#include <deque>
#include <future>
#include <utility>
#include <variant>
#include <vector>

#include "logging/channel.h"

namespace morvellan_server::logging {

// Sent by a caller that waits until everything it logged before is written.
struct Barrier {
    std::promise<void> done;
};

// Sends a barrier and waits for it; returns at once when the channel is closed.
template <class Message>
void wait_for_writer(Channel<Message>& channel) {
    Barrier b;
    auto done = b.done.get_future();
    if (channel.send(std::move(b))) done.wait();
}

// Runs until the channel is closed and drained. `write` gets each message that is not a barrier
// (Message is a variant holding Barrier); one that throws costs that message, not the log.
template <class Message, class Write, class Flush>
void run_writer(Channel<Message>& channel, Write&& write, Flush&& flush) {
    std::deque<Message> batch;
    std::vector<Barrier> barriers;
    while (channel.receive_all(batch)) {
        while (!batch.empty()) {
            for (Message& m : batch) {
                if (auto* b = std::get_if<Barrier>(&m)) {
                    barriers.push_back(std::move(*b));
                    continue;
                }
                try {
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
