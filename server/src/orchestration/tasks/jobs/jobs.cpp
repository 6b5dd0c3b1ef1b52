#include "orchestration/tasks/jobs/jobs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "logging/thread.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/session.h"
#include "provider/api/turn/turn.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/relay/handlers.h"
#include "provider/mcp/relay/own_server.h"
#include "provider/turn/dispatch.h"
#include "system/host/shells.h"
#include "system/scope/job.h"
#include "system/time.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::tasks::jobs {
namespace {

constexpr std::array<std::string_view, 4> kJobsTools = {"bash", "job_output", "job_kill", "job_list"};

bool is_jobs_tool(std::string_view tool) {
    for (std::string_view name : kJobsTools) {
        if (tool == name) return true;
    }
    return false;
}

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);

std::string trimmed_end(std::string_view text) { return std::string(utf8::trim_space_end(text)); }
std::string trimmed(std::string_view text) { return std::string(utf8::trim_space(text)); }

std::optional<std::uint64_t> unsigned_of(const json::Value& arguments, std::string_view name) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

bool is_true(const json::Value& arguments, std::string_view name) {
    if (!arguments.is_object()) return false;
    auto it = arguments.find(name);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// The job the call names, when it is the calling chat's.
Result<std::shared_ptr<Job>> find_job(const JobsContext& context, const json::Value& arguments) {
    std::string id;
    auto it = arguments.is_object() ? arguments.find("job_id") : arguments.end();
    if (it != arguments.end() && it->is_string()) {
        id = it->get<std::string>();
    } else if (auto number = unsigned_of(arguments, "job_id")) {
        id = std::to_string(*number);
    } else {
        return fail("job_id is required");
    }
    auto job = context.registry->find_job(id);
    if (!job || job->thread_id != context.chat_id) return fail("There is no job " + id);
    return job;
}

std::string status_line(const Job& job) {
    const bool running = job.state == Job::State::Running;
    if (running && job.stop_requested) return "[job " + job.id + " is stopping]";
    if (running) return "[job " + job.id + " is still running]";
    if (job.stop_requested) return "[job " + job.id + " was stopped]";
    if (job.state == Job::State::Exited)
        return "[job " + job.id + " exited with code " + std::to_string(job.exit_code) + "]";
    return "[job " + job.id + " was ended by a signal]";
}

std::string list_state(const Job& job) {
    const bool running = job.state == Job::State::Running;
    if (running) return job.stop_requested ? "stopping" : "running";
    if (job.stop_requested) return "stopped";
    if (job.state == Job::State::Exited) return "exited with code " + std::to_string(job.exit_code);
    return "ended by a signal";
}

std::uint64_t number_of(const std::string& id) { return std::strtoull(id.c_str(), nullptr, 10); }

// The readers' last output, once the command has ended. What it left behind may hold a pipe open:
// one second more, then no longer. With nothing left behind the pipes are closing and only the
// readers are late (a loaded machine): they are waited for, up to a bound.
void wait_for_readers(Job& job, JobLock& lock, const CancelCheck& cancelled) {
    const auto ended_at = Clock::now();
    std::optional<bool> left_behind;
    while (job.open_readers > 0 && !(cancelled && cancelled())) {
        const auto waited = Clock::now() - ended_at;
        if (waited >= std::chrono::seconds(1)) {
            if (!left_behind) left_behind = !job.job || job.job->has_processes();
            if (*left_behind || waited >= std::chrono::seconds(10)) return;
        }
        job.changed.wait_for(lock, kSlice);
    }
}

ToolOutput run_bash(const JobsContext& context, const json::Value& arguments, const CancelCheck& cancelled) {
    auto command_it = arguments.is_object() ? arguments.find("command") : arguments.end();
    if (command_it == arguments.end() || !command_it->is_string()) return {true, "command is required"};
    const std::string command_line = command_it->get<std::string>();
    std::uint64_t limit = 120;
    if (auto timeout = unsigned_of(arguments, "timeout")) limit = std::clamp<std::uint64_t>(*timeout, 1, 600);

    auto command = system::host::shell_command(command_line);
    if (!command) return {true, "No shell was found to run the command in"};
    command->cwd = context.cwd;
    auto spawned =
        system::scope::spawn_in_job(std::move(*command), system::process::NullStream{}, context.registry->scopes());
    if (!spawned) return {true, std::string(kFailedToRun) + spawned.error()};
    system::scope::JobChild child = std::move(*spawned);
    if (!child.child.stdout_pipe() || !child.child.stderr_pipe()) {
        child.job->terminate();
        return {true, "The command's output is unavailable"};
    }

    auto job = std::make_shared<Job>();
    job->id = std::to_string(context.registry->next_job_number());
    job->thread_id = context.chat_id;
    job->tool_id = context.tool_id;
    job->command = command_line;
    job->started_at = system::time::now_ms();
    job->job = child.job;
    job->pid = child.pid;
    job->store = context.store;
    job->sink = context.sink;
    context.registry->add_job(job->id, job);
    const auto begun = Clock::now();
    if (Status threads = start_threads(job, std::move(child.child), context.start_thread); !threads) {
        context.registry->remove_job(job->id);
        return {true, std::string(kFailedToRun) + threads.error()};
    }

    if (is_true(arguments, "run_in_background")) {
        std::vector<events::ServerEvent> decided;
        {
            JobLock lock(job->lock);
            decided = move_to_background(*job, lock, context.message_id);
        }
        send(*job, std::move(decided));
        return {false, "Started background job " + job->id + ". Read its output with job_output."};
    }

    const auto deadline = begun + std::chrono::seconds(limit);
    JobLock lock(job->lock);
    while (job->state == Job::State::Running) {
        if (cancelled && cancelled()) {
            lock.unlock();
            stop(*job);
            return {true, std::string(kStoppedWithTurn)};
        }
        if (Clock::now() >= deadline) {
            const std::string so_far = take_new_output(*job, lock);
            std::vector<events::ServerEvent> decided = move_to_background(*job, lock, context.message_id);
            lock.unlock();
            send(*job, std::move(decided));
            return {false, trimmed(trimmed_end(so_far) + "\n\n[still running after " + std::to_string(limit) +
                                   " s; moved to background job " + job->id + "]")};
        }
        job->changed.wait_for(lock, kSlice);
    }
    wait_for_readers(*job, lock, cancelled);
    const std::string text = take_new_output(*job, lock);
    const bool success = job->state == Job::State::Exited && job->exit_code == 0;
    const std::string code = job->state == Job::State::Exited ? std::to_string(job->exit_code) : "a signal";
    lock.unlock();
    // A program the command left behind keeps the job registered, so that shutdown ends it.
    if (!job->job || !job->job->has_processes()) context.registry->remove_job(job->id);
    if (success) {
        std::string out = trimmed_end(text);
        return {false, out.empty() ? "(no output)" : out};
    }
    return {true, trimmed(trimmed_end(text) + "\n\nExit code " + code)};
}

ToolOutput run_job_output(const JobsContext& context, const json::Value& arguments, const CancelCheck& cancelled) {
    auto found = find_job(context, arguments);
    if (!found) return {true, found.error()};
    Job& job = **found;
    JobLock lock(job.lock);
    if (is_true(arguments, "wait")) {
        std::uint64_t wait_ms = 30000;
        if (auto given = unsigned_of(arguments, "timeout_ms")) wait_ms = std::min<std::uint64_t>(*given, 600000);
        const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
        while (job.state == Job::State::Running && Clock::now() < deadline && !(cancelled && cancelled()))
            job.changed.wait_for(lock, std::min<Clock::duration>(kSlice, deadline - Clock::now()));
        if (job.state != Job::State::Running) wait_for_readers(job, lock, cancelled);
    }
    std::string text = take_new_output(job, lock);
    text.resize(utf8::trim_space_end(text).size());
    if (!text.empty()) text += "\n\n";
    text += status_line(job);
    return {false, std::move(text)};
}

ToolOutput run_job_kill(const JobsContext& context, const json::Value& arguments) {
    auto found = find_job(context, arguments);
    if (!found) return {true, found.error()};
    Job& job = **found;
    if (stop(job)) return {false, "Requested cancellation of job " + job.id};
    return {false, "Job " + job.id + " had already finished"};
}

ToolOutput run_job_list(const JobsContext& context) {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    for (const auto& job : context.registry->jobs()) {
        if (job->thread_id != context.chat_id) continue;
        JobLock lock(job->lock);
        if (!job->message_id) continue;
        lines.emplace_back(number_of(job->id), job->id + "\t" + list_state(*job) + "\t" + job->command);
    }
    if (lines.empty()) return {false, "No background jobs"};
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& [number, line] : lines) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    return {false, text};
}

}  // namespace

ToolOutput call_jobs_tool(const JobsContext& context, std::string_view tool, const json::Value& arguments,
                          const CancelCheck& cancelled) {
    if (tool == "bash") return run_bash(context, arguments, cancelled);
    if (tool == "job_output") return run_job_output(context, arguments, cancelled);
    if (tool == "job_kill") return run_job_kill(context, arguments);
    if (tool == "job_list") return run_job_list(context);
    return {true, "Unknown tool " + std::string(tool)};
}

int kill_job_for_tool(turn::runner::TurnRegistry& registry, std::string_view chat_id, std::string_view tool_id) {
    for (const auto& job : registry.jobs()) {
        if (job->thread_id != chat_id || job->tool_id != tool_id) continue;
        return stop(*job) ? 1 : 0;
    }
    return 2;
}

void stop_all_jobs(turn::runner::TurnRegistry& registry) {
    const std::vector<std::shared_ptr<Job>> jobs = registry.take_jobs();
    for (const auto& job : jobs) {
        // An ended job may still hold what its command left behind.
        if (!stop(*job) && job->job && job->job->has_processes()) job->job->terminate();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(3200);
    for (const auto& job : jobs) {
        JobLock lock(job->lock);
        while (job->state == Job::State::Running && Clock::now() < deadline)
            job->changed.wait_for(lock, std::min<Clock::duration>(kSlice, deadline - Clock::now()));
    }
    for (const auto& job : jobs) {
        std::optional<events::ServerEvent> ended;
        {
            JobLock lock(job->lock);
            ended = end_report(*job, lock);
            job->changed.notify_all();
        }
        if (ended) send(*job, {std::move(*ended)});
    }
}

void tool_call_worker(ToolCallRecord record) {
    turn::runner::AgentSession& session = *record.session;
    const CancelCheck cancelled = [&session] { return session.cancelled.load() || session.exited->load(); };
    ToolOutput output;
    if (record.jobs) {
        output = call_jobs_tool(*record.jobs, record.tool, record.arguments, cancelled);
    } else if (record.server == provider::mcp::relay::kOwnServerName) {
        const auto handler = provider::mcp::relay::secret_request_handler();
        output = handler ? (*handler)(record.chat_id, record.tool, record.arguments, cancelled)
                         : ToolOutput{true, std::string(provider::mcp::relay::kStillStarting)};
    } else {
        output = provider::mcp::pool::call_tool(record.server, record.tool, record.arguments, cancelled);
    }
    session.send_line(provider::api::turn::reply_tool_output(record.id, output.first, output.second));
}

void spawn_tool_call(std::shared_ptr<turn::runner::AgentSession> session, const provider::parsed::JobRequest& request,
                     std::string reply_id) {
    ToolCallRecord record;
    record.tool = request.tool;
    record.server = request.server;
    record.chat_id = session->chat_id;
    if (provider::turn::traits(session->kind)->built_in && request.server == provider::mcp::relay::kOwnServerName &&
        is_jobs_tool(request.tool))
        record.jobs.emplace(JobsContext{.chat_id = session->chat_id,
                                        .registry = &session->registry(),
                                        .store = &session->store(),
                                        .sink = session->events(),
                                        .message_id = std::move(reply_id),
                                        .tool_id = request.id.is_string() ? request.id.get<std::string>() : "",
                                        .cwd = session->cwd});
    record.arguments = request.arguments;
    record.id = request.id;
    record.session = std::move(session);
    const std::string name = record.server + "/" + record.tool;
    Result<std::thread> started = logging::start_thread(
        "mcp-tool-call", kLogTarget, [record = std::move(record)]() mutable { tool_call_worker(std::move(record)); });
    if (started) {
        started->detach();
    } else {
        MV_LOG_WARN(kLogTarget, "Could not run the tool call " + name + ": " + started.error());
    }
}

}  // namespace morvellan_server::orchestration::tasks::jobs
