// The waits of an agent process's life, in one place; tests shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvellan_server::orchestration::turn::process {

struct Timings {
    std::chrono::milliseconds watchdog_period{60'000};  // between the idle watchdog's checks
    std::uint64_t idle_limit_ms = 1'800'000;            // an idle agent older than this is retired
    std::chrono::milliseconds kill_grace{5'000};        // polite stop to forced stop
    std::chrono::milliseconds last_line_delay{300};     // a stop's last line to the end of the process
    std::chrono::milliseconds interrupt_wait{5'000};    // for the agent to confirm an interrupt
    std::chrono::milliseconds shutdown_wait{2'000};     // for every agent together at shutdown
    std::chrono::milliseconds poll_step{50};
    // A held agent input closes after this long without activity.
    std::chrono::milliseconds input_hold{30'000};
    // Silence on a pipe after the leader exited before the pipe counts as ended: a grandchild may
    // hold it open for ever.
    std::chrono::milliseconds exit_silence{500};
};

// The current values (a copy: any thread may read while a test sets them).
Timings timings();

// Test-only: replaces the values while it lives.
class ScopedTimings {
public:
    explicit ScopedTimings(const Timings& values);
    ~ScopedTimings();
    ScopedTimings(const ScopedTimings&) = delete;
    ScopedTimings& operator=(const ScopedTimings&) = delete;

private:
    Timings saved_;
};

}  // namespace morvellan_server::orchestration::turn::process
