#include "scheduled/run_due.h"

#include <algorithm>
#include <utility>

#include "events/event_lines.h"
#include "events/server_event.h"
#include "logging/log.h"
#include "orchestration/turn/runner/registry.h"
#include "persistence/store/changes_turn.h"
#include "scheduled/stored.h"
#include "settings/settings.h"
#include "system/uuid.h"
#include "types/new_thread.h"

namespace morvellan_server::scheduled {

namespace {

void emit(const SchedulerServices& services, const std::string& chat_id, events::ServerEvent event) {
    events::log_event(chat_id, event);
    services.events({chat_id, std::move(event)});
}

// Some chat of the project has a running turn. Each lookup takes the store lock on its own, after
// the registry's lock was let go.
bool project_busy(const SchedulerServices& services, std::string_view project_id) {
    for (const std::string& id : running_chat_ids(services.turns)) {
        const auto chat = services.store.find_thread(id);
        if (chat && chat->projectId == project_id) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> running_chat_ids(orchestration::turn::runner::TurnRegistry& registry) {
    // The trackers that come with the list are let go after the lock.
    const auto running = [&] {
        const auto map = registry.lock_map();
        return registry.collect_running(map);
    }();
    std::vector<std::string> ids;
    ids.reserve(running.size());
    for (const auto& entry : running) ids.push_back(entry.first);
    return ids;
}

Result<types::Thread> start_scheduled_task(const SchedulerServices& services, const ScheduledTask& task,
                                           std::optional<std::string> chat_id) {
    types::NewThread request;
    request.id = std::move(chat_id);
    if (task.projectId && settings::find_project(services.store.read_settings(), *task.projectId))
        request.projectId = task.projectId;
    request.agent = task.agent;
    request.model = task.model;
    request.accessMode = task.accessMode;
    const types::Thread created = MV_TRY(services.create_chat(request));
    const types::Thread chat = services.store.find_thread(created.id).value_or(created);
    emit(services, chat.id, events::ThreadCreated{chat});

    MV_TRY_WITH(services.send(chat.id, task.prompt), [&](Error e) {
        services.delete_chat(chat.id);
        emit(services, chat.id, events::ThreadDeleted{});
        return e;
    });
    MV_TRY(services.store.update_thread(chat.id, persistence::store::changes::set_task_title(task.name)));
    emit(services, chat.id, events::TitleUpdated{task.name});
    return services.store.find_thread(chat.id).value_or(chat);
}

std::vector<std::string> run_due_tasks(const SchedulerServices& services) {
    return run_due_tasks(services, Clock::system());
}

std::vector<std::string> run_due_tasks(const SchedulerServices& services, const Clock& clock) {
    const std::int64_t now = to_ms(clock.now());
    std::vector<std::string> started;
    for (const ScheduledTask& task : stored::load_tasks(services.store)) {
        if (!task.enabled || !task.nextRunAt || now < *task.nextRunAt) continue;
        // now is never negative, so this cannot overflow where now - nextRunAt could.
        if (*task.nextRunAt < now - kLateAfterMs) {
            logging::info(kLogTarget, "scheduled task " + task.name + " missed its time; skipped");
            const auto next = next_run_at(task.schedule, clock.now(), clock.zone);
            if (auto skipped = stored::skip_run(services.store, task.id, next); !skipped)
                logging::warn(kLogTarget, "scheduled task " + task.id + ": " + skipped.error());
            continue;
        }
        if (task.projectId && project_busy(services, *task.projectId)) continue;

        // The run is stored, and the task moved on, before anything starts: a kill during the start
        // leaves one run to mark failed at the next start-up, never a task due again.
        const std::string chat_id = system::new_uuid();
        const auto next = next_run_at(task.schedule, clock.now(), clock.zone);
        const auto run = stored::begin_run(services.store, task.id, now, next, chat_id);
        if (!run) {
            logging::warn(kLogTarget, "scheduled task " + task.id + ": " + run.error());
            continue;
        }
        logging::debug(kLogTarget, "scheduled task " + task.id + ": its run is recorded; starting it");
        auto chat = start_scheduled_task(services, task, chat_id);
        if (chat) {
            if (auto recorded = stored::finish_run(services.store, *run, stored::Started{chat->id}); !recorded)
                logging::warn(kLogTarget, "scheduled task " + task.id + ": " + recorded.error());
            started.push_back(task.name);
        } else {
            logging::warn(kLogTarget, "scheduled task " + task.name + " did not start: " + chat.error());
            // Its own failure has nowhere better to go than the run it could not record.
            (void)stored::finish_run(services.store, *run, stored::Failed{chat.error()});
        }
    }
    return started;
}

Result<types::Thread> run_scheduled_task(const SchedulerServices& services, std::string_view id) {
    const auto tasks = stored::load_tasks(services.store);
    const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == id; });
    if (task == tasks.end()) return fail(std::string(stored::kGoneText));
    types::Thread chat = MV_TRY(start_scheduled_task(services, *task));
    const auto clock = Clock::system();
    const auto now = clock.now();
    MV_TRY(stored::record_run(services.store, task->id, to_ms(now), next_run_at(task->schedule, now, clock.zone),
                              stored::Started{chat.id}));
    return chat;
}

}  // namespace morvellan_server::scheduled
