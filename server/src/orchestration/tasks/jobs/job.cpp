#include "orchestration/tasks/jobs/job.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "logging/log.h"
#include "logging/thread.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::tasks::jobs {
namespace {

void read_pipe(const std::shared_ptr<Job>& job, system::process::Fd pipe) {
    char piece[kReadPiece];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // No waiter waits for output, only for the end or a time: waking them for each piece
        // would cost more than reading it.
        JobLock lock(job->lock);
        append_output(*job, lock, piece, static_cast<std::size_t>(n));
    }
    pipe.reset();
    JobLock lock(job->lock);
    --job->open_readers;
    job->changed.notify_all();
}

void wait_exit(const std::shared_ptr<Job>& job, const system::process::Child& child) {
    Result<system::process::ExitStatus> status = child.wait();
    std::optional<events::ServerEvent> ended;
    {
        JobLock lock(job->lock);
        if (status && status->code) {
            job->state = Job::State::Exited;
            job->exit_code = *status->code;
        } else {
            job->state = Job::State::Signalled;
        }
        job->changed.notify_all();
        ended = end_report(*job, lock);
    }
    if (ended) send(*job, {std::move(*ended)});
}

}  // namespace

std::string take_new_output(Job& job, const JobLock&) {
    const std::size_t start =
        job.read_cursor < job.dropped ? 0 : static_cast<std::size_t>(job.read_cursor - job.dropped);
    std::string_view bytes = std::string_view(job.output).substr(std::min(start, job.output.size()));
    const std::size_t invalid = utf8::first_invalid(bytes);
    if (job.state == Job::State::Running && invalid != std::string_view::npos) {
        const std::size_t tail = utf8::unfinished_tail(bytes);
        if (tail > 0 && invalid == bytes.size() - tail) bytes.remove_suffix(tail);
    }
    std::string text;
    if (job.read_cursor < job.dropped)
        text = "[" + std::to_string(job.dropped - job.read_cursor) + " earlier bytes were dropped]\n";
    // Valid text, the common case, is copied as it is.
    if (invalid == std::string_view::npos || invalid >= bytes.size()) {
        text.append(bytes);
    } else {
        text += utf8::lossy(bytes);
    }
    job.read_cursor = job.dropped + start + bytes.size();
    return text;
}

void append_output(Job& job, const JobLock&, const char* bytes, std::size_t size) {
    job.output.append(bytes, size);
    if (job.output.size() <= kOutputHigh) return;
    const std::size_t removed = job.output.size() - kOutputLow;
    job.output.erase(0, removed);
    job.dropped += removed;
}

types::BackgroundTask task_of(const Job& job, const JobLock&) {
    types::BackgroundTask task;
    task.toolId = job.tool_id;
    task.taskId = job.id;
    task.kind = "command";
    task.description = job.command;
    task.startedAt = job.started_at;
    using Status = types::BackgroundTaskStatus;
    if (job.stop_requested) {
        task.status = Status::Stopped;
    } else if (job.state == Job::State::Running) {
        task.status = Status::Running;
    } else {
        task.status = job.state == Job::State::Exited && job.exit_code == 0 ? Status::Done : Status::Failed;
    }
    return task;
}

std::optional<events::ServerEvent> end_report(Job& job, const JobLock& lock) {
    if (!job.message_id || job.end_reported) return std::nullopt;
    job.end_reported = true;
    types::BackgroundTask task = task_of(job, lock);
    // Reported while still running only at shutdown, when it would not end in time.
    if (job.state == Job::State::Running && !job.stop_requested) task.status = types::BackgroundTaskStatus::Failed;
    return events::BackgroundTaskEnded{*job.message_id, std::move(task)};
}

std::vector<events::ServerEvent> move_to_background(Job& job, const JobLock& lock, const std::string& message_id) {
    std::vector<events::ServerEvent> decided;
    if (job.message_id) return decided;
    job.message_id = message_id;
    types::BackgroundTask task = task_of(job, lock);
    task.status = types::BackgroundTaskStatus::Running;
    decided.emplace_back(events::BackgroundTaskStarted{message_id, std::move(task)});
    if (job.state != Job::State::Running) {
        if (auto ended = end_report(job, lock)) decided.push_back(std::move(*ended));
    }
    return decided;
}

void send(const Job& job, std::vector<events::ServerEvent> decided) {
    if (job.store == nullptr) return;
    const output::stream::EventTargets targets{*job.store, job.sink};
    for (auto& event : decided) output::stream::record_and_emit(targets, job.thread_id, std::move(event));
}

bool stop(Job& job) {
    {
        JobLock lock(job.lock);
        if (job.state != Job::State::Running) return false;
        job.stop_requested = true;
        job.changed.notify_all();
    }
    if (job.job) job.job->terminate();
    return true;
}

ThreadStarter logging_thread_starter() {
    return [](std::string name, std::string_view target, std::function<void()> body) {
        return logging::start_thread(std::move(name), target, std::move(body));
    };
}

Status start_threads(const std::shared_ptr<Job>& job, system::process::Child child, const ThreadStarter& start) {
    auto out = std::make_shared<system::process::Fd>(std::move(child.stdout_pipe()));
    auto err = std::make_shared<system::process::Fd>(std::move(child.stderr_pipe()));
    auto waited = std::make_shared<system::process::Child>(std::move(child));
    const std::string name = "job-" + job->id;
    std::thread threads[3];
    std::string cause;
    auto started = start(name + "-out", kLogTarget, [job, out] { read_pipe(job, std::move(*out)); });
    if (started)
        threads[0] = std::move(*started);
    else
        cause = started.error();
    if (cause.empty()) {
        started = start(name + "-err", kLogTarget, [job, err] { read_pipe(job, std::move(*err)); });
        if (started)
            threads[1] = std::move(*started);
        else
            cause = started.error();
    }
    if (cause.empty()) {
        started = start(name + "-exit", kLogTarget, [job, waited] { wait_exit(job, *waited); });
        if (started)
            threads[2] = std::move(*started);
        else
            cause = started.error();
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.detach();
    }
    if (cause.empty()) return {};
    // The started readers see their pipes close with the tree.
    if (job->job) job->job->terminate();
    return fail(cause);
}

}  // namespace morvellan_server::orchestration::tasks::jobs
