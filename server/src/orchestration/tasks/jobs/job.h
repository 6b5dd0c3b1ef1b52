// One background job of the built-in agent: a command in a kill-on-close job whose output two
// reader threads collect and whose end an exit thread records, shared by the registry, the tool
// calls and those threads. Events are decided under the job's lock and sent after it is released.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/server_event.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/registry.h"
#include "result.h"
#include "system/process/child.h"
#include "system/scope/job.h"
#include "types/background_task.h"

namespace morvellan_server::orchestration::turn::runner {

struct BackgroundJob {
    enum class State : std::uint8_t { Running, Exited, Signalled };

    std::string id;
    std::string thread_id;
    std::string tool_id;
    std::string command;
    std::uint64_t started_at = 0;
    std::shared_ptr<system::scope::Job> job;
    pid_t pid = -1;
    // Where the background-task events go.
    persistence::store::Store* store = nullptr;
    events::EventSink sink;

    // Guards everything below; `changed` wakes every waiter when the state, the stop or the open
    // readers change (not for output: nobody waits for it).
    std::mutex lock;
    std::condition_variable changed;
    std::string output;
    std::uint64_t dropped = 0;
    std::uint64_t read_cursor = 0;
    State state = State::Running;
    int exit_code = 0;
    bool stop_requested = false;
    std::optional<std::string> message_id;
    bool end_reported = false;
    int open_readers = 2;
};

}  // namespace morvellan_server::orchestration::turn::runner

namespace morvellan_server::orchestration::tasks::jobs {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::tasks::jobs";

using Job = turn::runner::BackgroundJob;
using JobLock = std::unique_lock<std::mutex>;

// The output kept between reads: past the high mark only the newest low mark stays.
inline constexpr std::size_t kOutputHigh = 2'000'000;
inline constexpr std::size_t kOutputLow = 1'000'000;
inline constexpr std::size_t kReadPiece = 8'192;

// What is new since the last read, with the dropped-bytes line in front when bytes were lost; a
// character cut short at the end is held back while the job runs. Under the job's lock.
std::string take_new_output(Job& job, const JobLock&);
// Appends what a reader read, dropping the oldest part past the high mark. Under the job's lock.
void append_output(Job& job, const JobLock&, const char* bytes, std::size_t size);

// The background task as the reply shows it, with its status now. Under the job's lock.
types::BackgroundTask task_of(const Job& job, const JobLock&);
// The end event to send once the lock is released, when the job is shown on a reply and its end
// was not reported yet (marked reported then). Under the job's lock.
std::optional<events::ServerEvent> end_report(Job& job, const JobLock&);
// Shown on the reply: the started event, and the end at once when the job already ended.
std::vector<events::ServerEvent> move_to_background(Job& job, const JobLock&, const std::string& message_id);
// Sends what the job decided, with no lock held.
void send(const Job& job, std::vector<events::ServerEvent> decided);

// Tells a running job to stop and ends its tree: true when it was running.
bool stop(Job& job);

// Starts the two readers and the exit thread for the job's child; the causes of a thread that
// could not start. `start` is logging::start_thread but for tests.
using ThreadStarter = std::function<Result<std::thread>(std::string, std::string_view, std::function<void()>)>;
ThreadStarter logging_thread_starter();
Status start_threads(const std::shared_ptr<Job>& job, system::process::Child child, const ThreadStarter& start);

}  // namespace morvellan_server::orchestration::tasks::jobs
