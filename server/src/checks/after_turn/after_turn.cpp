#include "checks/after_turn/after_turn.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "checks/ops.h"
#include "checks/parse.h"
#include "checks/run.h"
#include "events/server_event.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "system/time.h"
#include "utf8/space.h"

namespace morvellan_server::checks::after_turn {
namespace {

using types::CheckStatus;
using types::TurnChecks;

struct Claims {
    std::mutex mutex;
    std::vector<std::string> ids;
};

Claims& claims() {
    static Claims registry;
    return registry;
}

void record(const Recorder& record_event, std::string_view chat_id, std::string_view message_id, TurnChecks checks) {
    record_event(chat_id, events::ChecksRecorded{std::string(message_id), std::move(checks)});
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

TurnChecks outcome(run::CheckRun run, std::string command, bool enabled, std::uint64_t at) {
    const auto count = parse::count_tests(run.output);
    const bool zero_tests = run.success && count.found && count.count == 0;
    TurnChecks checks;
    checks.status = run.timed_out ? CheckStatus::TimedOut
                    : zero_tests  ? CheckStatus::NotRun
                    : run.success ? CheckStatus::Passed
                                  : CheckStatus::Failed;
    if (checks.status == CheckStatus::Failed) {
        checks.failures = parse::find_failures(run.output);
        if (checks.failures.size() > kStoredFailures) checks.failures.resize(kStoredFailures);
    }
    checks.command = std::move(command);
    checks.durationMs = whole_ms(run.duration);
    if (count.found) checks.tests = count.count;
    checks.output = stored_output(run.output);
    if (checks.status == CheckStatus::TimedOut)
        checks.note = timed_out_note(kCheckLimit);
    else if (zero_tests)
        checks.note = std::string(kZeroTests);
    checks.enabled = enabled;
    checks.at = at;
    return checks;
}

}  // namespace

RunningChecksGuard::~RunningChecksGuard() {
    if (message_id_) release_running(*message_id_);
}

std::optional<RunningChecksGuard> claim_running(std::string_view message_id) {
    Claims& registry = claims();
    std::lock_guard lock(registry.mutex);
    if (std::ranges::find(registry.ids, message_id) != registry.ids.end()) return std::nullopt;
    registry.ids.emplace_back(message_id);
    return RunningChecksGuard(std::string(message_id));
}

void release_running(std::string_view message_id) {
    Claims& registry = claims();
    std::lock_guard lock(registry.mutex);
    std::erase(registry.ids, message_id);
}

bool checks_on(const settings::CheckSettings& checks, std::string_view project_id) {
    auto entry = checks.projects.find(std::string(project_id));
    return entry != checks.projects.end() ? entry->second : checks.afterEveryTask;
}

std::optional<std::string> chat_project_id(const persistence::store::Store& store, std::string_view chat_id) {
    auto chat = store.find_thread(chat_id);
    if (!chat) return std::nullopt;
    return chat->projectId;
}

std::string timed_out_note(std::chrono::minutes limit) {
    return "It was still running after " + std::to_string(limit.count()) +
           " minutes, so it was stopped, and whether it would have passed is unknown.";
}

std::optional<std::string> stored_output(std::string_view output) {
    output = utf8::trim_space_end(output);
    if (output.empty()) return std::nullopt;
    if (output.size() <= kStoredOutputBytes) return std::string(output);
    const std::string_view kept = utf8::tail_at_char_boundary(output, kStoredOutputBytes);
    const std::string_view cut = output.substr(0, output.size() - kept.size());
    std::size_t lines = static_cast<std::size_t>(std::ranges::count(cut, '\n'));
    if (!cut.empty() && !cut.ends_with('\n')) ++lines;
    return "\u2026" + std::to_string(lines) + " earlier lines, the end follows\u2026\n" + std::string(kept);
}

void run_project_checks(const CheckTargets& targets, std::string_view chat_id, std::string_view message_id,
                        bool forced) {
    run_project_checks(targets, chat_id, message_id, forced, kCheckLimit);
}

void run_project_checks(const CheckTargets& targets, std::string_view chat_id, std::string_view message_id, bool forced,
                        std::chrono::milliseconds limit) {
    const auto project_id = chat_project_id(targets.store, chat_id);
    if (!project_id) return;
    auto project = settings::find_project(targets.store.read_settings(), *project_id);
    if (!project) return;
    const std::uint64_t at = system::time::now_ms();
    const bool enabled = checks_on(targets.store.read_settings().checks, *project_id);
    if (!enabled && !forced) return;

    auto command = ops::detect_check_command(project->path);
    if (!command) {
        if (forced) {
            TurnChecks none{.status = CheckStatus::NotRun, .note = std::string(ops::kNoCheckCommand)};
            none.enabled = enabled;
            none.at = at;
            record(targets.record, chat_id, message_id, std::move(none));
        }
        return;
    }
    record(targets.record, chat_id, message_id,
           TurnChecks{.status = CheckStatus::Running, .command = *command, .enabled = enabled, .at = at});
    auto run = run::run_check_command(project->path, *command, limit);
    if (!run) {
        record(
            targets.record, chat_id, message_id,
            TurnChecks{
                .status = CheckStatus::NotRun, .command = *command, .note = run.error(), .enabled = enabled, .at = at});
        return;
    }
    record(targets.record, chat_id, message_id, outcome(std::move(*run), *command, enabled, at));
}

void start_project_checks(CheckThread request, RunningChecksGuard guard, const ThreadStarter& start) {
    auto held = std::make_shared<RunningChecksGuard>(std::move(guard));
    auto shared = std::make_shared<CheckThread>(std::move(request));
    Status started = start([shared, held] {
        const CheckTargets targets{shared->store, shared->record};
        run_project_checks(targets, shared->chat_id, shared->message_id, shared->forced, shared->limit);
    });
    if (started) return;
    held.reset();
    logging::warn(kLogTarget, "the check thread did not start: " + started.error());
    TurnChecks checks{.status = CheckStatus::NotRun, .note = std::string(run::kDidNotStart) + started.error()};
    checks.at = system::time::now_ms();
    if (auto project_id = chat_project_id(shared->store, shared->chat_id))
        checks.enabled = checks_on(shared->store.read_settings().checks, *project_id);
    record(shared->record, shared->chat_id, shared->message_id, std::move(checks));
}

}  // namespace morvellan_server::checks::after_turn
