// A reply's checks: after a turn that changed files in a project whose checks are on, and when the
// user asks for them. The command is detected, run and read, and each record of the reply's
// TurnChecks is stored and announced as checksRecorded. A process-wide claim keeps two runs of one
// reply from overlapping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/server_event.h"
#include "persistence/store/store.h"
#include "result.h"
#include "settings/groups.h"

namespace morvellan_server::checks::after_turn {

inline constexpr std::string_view kLogTarget = "morvellan_server::checks::after_turn";

inline constexpr std::string_view kStillRunning = "The checks are still running for this reply.";
inline constexpr std::string_view kZeroTests = "It exited zero without running any tests, so nothing was checked.";
inline constexpr std::chrono::minutes kCheckLimit{5};
// The stored output keeps this much of its end, after a one-line heading.
inline constexpr std::size_t kStoredOutputBytes = 16'384;
// The first failures of a failed run that are stored.
inline constexpr std::size_t kStoredFailures = 12;

// Holds a reply's claim; dropping it, however its holder ends, releases the claim.
class RunningChecksGuard {
public:
    explicit RunningChecksGuard(std::string message_id) : message_id_(std::move(message_id)) {}
    RunningChecksGuard(RunningChecksGuard&& other) noexcept : message_id_(std::move(other.message_id_)) {
        other.message_id_.reset();
    }
    RunningChecksGuard& operator=(RunningChecksGuard&&) = delete;
    RunningChecksGuard(const RunningChecksGuard&) = delete;
    RunningChecksGuard& operator=(const RunningChecksGuard&) = delete;
    ~RunningChecksGuard();

private:
    std::optional<std::string> message_id_;
};

// None when the reply's checks are claimed already.
std::optional<RunningChecksGuard> claim_running(std::string_view message_id);
// Removes every claim of the id.
void release_running(std::string_view message_id);

// Whether checks after turns are on for the project: its own entry, else afterEveryTask.
bool checks_on(const settings::CheckSettings& checks, std::string_view project_id);

// The chat's project, none when the chat is missing or has none.
std::optional<std::string> chat_project_id(const persistence::store::Store& store, std::string_view chat_id);

// The time-out note, which names the standard limit (a test's shorter limit keeps it).
std::string timed_out_note(std::chrono::minutes limit);

// The output as stored: its end trimmed of white space, none when empty; past kStoredOutputBytes
// only its end from the next character boundary, after "…N earlier lines, the end follows…".
std::optional<std::string> stored_output(std::string_view output);

// Records a chat's event: stores it, logs it and sends it (the chat events' one road, which the
// caller passes in). Any thread may call it.
using Recorder = std::function<void(std::string_view chat_id, events::ServerEvent event)>;

// What a run reads the chat and the settings from, and where its checksRecorded events go.
struct CheckTargets {
    const persistence::store::Store& store;
    Recorder record;
};

// Runs the checks of the reply on the calling thread. Forced (asked for by the user) runs with the
// checks off too and records a project without a check command; otherwise either ends quietly.
void run_project_checks(const CheckTargets& targets, std::string_view chat_id, std::string_view message_id,
                        bool forced);
// The same with another time limit; tests shorten it.
void run_project_checks(const CheckTargets& targets, std::string_view chat_id, std::string_view message_id, bool forced,
                        std::chrono::milliseconds limit);

// Starts a thread of its own with the body; fails with the system's text when none can start.
using ThreadStarter = std::function<Status(std::function<void()> body)>;

// What a check thread keeps: the owner of the store and the recorder, shared for the thread's life.
struct CheckThread {
    std::shared_ptr<const void> owner;
    persistence::store::Store& store;
    Recorder record;
    std::string chat_id;
    std::string message_id;
    bool forced = false;
    std::chrono::milliseconds limit = kCheckLimit;
};

// run_project_checks on a thread that carries the claim and releases it when it ends. A thread
// that cannot start releases the claim and records notRun with "The check command didn't start: …".
void start_project_checks(CheckThread request, RunningChecksGuard guard, const ThreadStarter& start);

// The user's request: claims the reply's run and starts it on a thread of its own, answering at
// once; kStillRunning while a run of that reply goes on.
Status run_checks(CheckThread request);

}  // namespace morvellan_server::checks::after_turn
