// Ending sessions: the polite and the forced end of a shell's tree, the retry of endings that
// failed, and what a shell leaves behind.
#include <pthread.h>

#include <csignal>
#include <exception>
#include <thread>

#include "logging/log.h"
#include "logging/thread.h"
#include "terminal/session/session.h"

namespace morvellan_server::terminal {

void kill_tree(session::TerminalSession& session, bool force) {
    // By handle, never by pid: an ending that has just let the shell be reaped has cleared it.
    // Interactive shells ignore SIGTERM; a hangup is what makes them end and end their jobs.
    std::lock_guard lock(session.killer_mutex);
    if (session.killer) session.killer.signal_tree(force ? SIGKILL : SIGHUP);
}

namespace session {
namespace {

std::shared_ptr<TerminalSession> lookup(SessionMap& map, std::uint32_t id) {
    std::lock_guard lock(map.mutex);
    auto it = map.sessions.find(id);
    return it == map.sessions.end() ? nullptr : it->second;
}

// Waits for the exited flag, testing it at every poll, up to the end wait from now.
bool wait_exited(const SessionMap& map, const TerminalSession& session) {
    const Timing& timing = map.options.timing;
    const auto until = map.options.now() + timing.end_wait;
    for (;;) {
        if (session.exited.load()) return true;
        if (map.options.now() >= until) return false;
        std::this_thread::sleep_for(timing.poll);
    }
}

}  // namespace

void end_leftovers(TerminalSession& session) {
    // The shell stays unreaped while we hold it, so its group and session ids are still its own.
    std::lock_guard lock(session.killer_mutex);
    if (session.killer) session.killer.signal_tree(SIGKILL);
}

Status end_session(const std::shared_ptr<SessionMap>& map, std::uint32_t session_id) {
    std::shared_ptr<TerminalSession> session = lookup(*map, session_id);
    if (!session) return {};
    std::lock_guard end(session->end_lock);
    if (!lookup(*map, session_id)) return {};
    {
        std::lock_guard lock(session->state_mutex);
        SessionState& state = session->state;
        state.closed = true;
        state.retry_deadline.reset();
        state.attachments.clear();
        state.typing_owner.reset();
    }
    if (!session->exited.load()) {
        map->options.kill(*session, false);
        if (!wait_exited(*map, *session)) {
            map->options.kill(*session, true);
            if (!wait_exited(*map, *session)) {
                const std::string text =
                    "Could not end the terminal's shell " + std::to_string(session->pid.value_or(0));
                {
                    std::lock_guard lock(session->state_mutex);
                    session->state.retry_deadline = map->options.now() + map->options.timing.retry;
                }
                MV_LOG_WARN(kLogTarget, "terminal " + std::to_string(session_id) + ": " + text);
                return fail(text);
            }
        }
    }
    // What the shell left (nohup, setsid) goes with it, and then the shell may be reaped.
    end_leftovers(*session);
    {
        std::lock_guard lock(map->mutex);
        map->sessions.erase(session_id);
    }
    {
        std::lock_guard lock(session->killer_mutex);
        session->killer = {};
    }
    MV_LOG_INFO(kLogTarget, "terminal " + std::to_string(session_id) + ": closed");
    return {};
}

void end_thread(std::shared_ptr<SessionMap> map, std::uint32_t session_id) {
    try {
        (void)end_session(map, session_id);
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "terminal " + std::to_string(session_id) + ": ending threw: " + e.what());
    }
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<TerminalSession>>> snapshot_ids(SessionMap& map) {
    std::lock_guard lock(map.mutex);
    return {map.sessions.begin(), map.sessions.end()};
}

void monitor_sessions(std::shared_ptr<SessionMap> map) {
    for (;;) {
        {
            std::unique_lock lock(map->monitor_mutex);
            if (map->monitor_wake.wait_for(lock, map->options.timing.monitor_period, [&] { return map->stopping; }))
                return;
        }
        for (const auto& [id, session] : snapshot_ids(*map)) {
            std::optional<Clock::time_point> deadline;
            {
                std::lock_guard lock(session->state_mutex);
                SessionState& state = session->state;
                if (!state.closed || !state.retry_deadline || *state.retry_deadline > map->options.now()) continue;
                deadline = std::exchange(state.retry_deadline, std::nullopt);
            }
            auto ending = logging::start_thread("terminal-end", kLogTarget, [map, id] { end_thread(map, id); });
            if (ending) {
                ending.value().detach();
                continue;
            }
            // Tried again at the next pass.
            {
                std::lock_guard lock(session->state_mutex);
                if (!session->state.retry_deadline) session->state.retry_deadline = deadline;
            }
            logging::error(kLogTarget,
                           "terminal " + std::to_string(id) + ": could not start an ending: " + ending.error());
        }
    }
}

}  // namespace session
}  // namespace morvellan_server::terminal
