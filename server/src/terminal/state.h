// The terminal sessions the server holds: only their containers and counters live here; a session
// is what the terminal subsystem makes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace morvellan_server::terminal {

struct Session;

struct SessionRegistry {
    std::mutex lock;
    std::map<std::uint32_t, std::shared_ptr<Session>> sessions;
};

struct TerminalState {
    // Shared with the sessions; each new attachment takes the incremented value.
    std::shared_ptr<std::atomic<std::uint32_t>> attachments = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
    // A new session takes the incremented value, so the first one is 1.
    std::atomic<std::uint32_t> next_session{0};
    // Set when the first session starts the sessions' monitor thread.
    std::atomic<bool> monitor_started{false};
};

}  // namespace morvellan_server::terminal
