// Inside the pty module: the input waiting for the pty and the thread that writes it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "result.h"
#include "system/process/fd.h"

namespace morvellan_server::terminal::pty::detail {

struct InputQueue {
    system::process::Fd fd;    // our end, not blocking
    system::process::Fd wake;  // an eventfd: more to write, or stop
    std::mutex mutex;
    std::deque<std::string> chunks;  // the front one may be partly written already
    std::size_t front_written = 0;
    std::size_t bytes = 0;
    std::optional<Error> failure;  // once the pty refused a write, every later write gets this
    bool stopping = false;
    std::thread thread;
};

// Writes from the front of the queue what the pty takes now; called with the lock held.
void write_queued(InputQueue& queue);

void run_input(InputQueue& queue);

}  // namespace morvellan_server::terminal::pty::detail
