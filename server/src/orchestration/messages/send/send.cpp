#include "orchestration/messages/send/send.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "agents/chat/roles.h"
#include "events/event_lines.h"
#include "events/server_event.h"
#include "harness/agent/context/images.h"
#include "logging/files/entry.h"
#include "logging/level.h"
#include "logging/thread.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/changes/restore.h"
#include "orchestration/goal/state.h"
#include "orchestration/messages/chat_model.h"
#include "orchestration/messages/queue/queue.h"
#include "orchestration/output/stream.h"
#include "orchestration/tasks/jobs/jobs.h"
#include "orchestration/tasks/subagents.h"
#include "orchestration/turn/process/log_target.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/start.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/changes_messages.h"
#include "provider/probe/status.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/message_text.h"
#include "settings/groups.h"
#include "settings/settings.h"
#include "skills/mention.h"
#include "skills/skills.h"
#include "system/time.h"
#include "system/uuid.h"
#include "threads/title/text.h"
#include "threads/title/title.h"
#include "types/goal.h"
#include "types/thread.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::messages::send {

namespace {

namespace runner = turn::runner;
namespace goal_state = goal::state;
namespace changes = persistence::store::changes;
using provider::turn::GoalCommand;
using queue::DeliveryOutcome;
using types::AgentKind;

// The kinds' own refusals of a /goal command; none when it may go on.
std::optional<std::string> goal_refusal(AgentKind kind, GoalCommand::Kind command) {
    const auto traits = provider::turn::traits(kind);
    return traits->goal_refusal ? traits->goal_refusal(command) : std::nullopt;
}

bool is_control_text(std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    return trimmed == "Stop the current goal." || trimmed == "/goal clear" || trimmed == "/compact";
}

// Whether a message of a kind that compacts by message must be preceded by "/compact": the
// newest reply with usage has used at least the window, and no "/compact" was sent since.
bool needs_compaction(const MessageServices& services, const types::Thread& chat, std::string_view text) {
    if (is_control_text(text) || provider::turn::is_goal_command(text)) return false;
    if (runner::is_turn_running(services.turn.turns, chat.id)) return false;
    const std::uint64_t window =
        chat.compactWindow ? *chat.compactWindow : default_compact_window(services, chat.agent);
    if (window == 0) return false;
    for (std::size_t i = chat.messages.size(); i-- > 0;) {
        const types::Message& m = chat.messages[i];
        if (m.role == types::Role::User && utf8::trim_space(m.text) == "/compact") return false;
        if (m.usage) return m.usage->context >= window;
    }
    return false;
}

types::Message user_message(std::string text, std::vector<types::Attachment> attachments) {
    types::Message m;
    m.id = system::new_uuid();
    m.role = types::Role::User;
    m.text = std::move(text);
    m.createdAt = system::time::now_ms();
    m.status = types::MessageStatus::Complete;
    m.attachments = std::move(attachments);
    return m;
}

std::optional<std::string> project_folder(const settings::Settings& settings, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    auto project = settings::find_project(settings, *id);
    if (!project) return std::nullopt;
    return std::move(project->path);
}

output::stream::EventTargets targets_of(const MessageServices& services) {
    return {services.turn.store, services.turn.events};
}

agents::chat::Services custom_agents_of(const MessageServices& services) {
    return {services.turn.store, services.turn.events, services.turn.custom_agents};
}

agents::chat::ModelSwitch model_switch(const MessageServices& services) {
    return {.models = provider::probe::models_for,
            .set_model = [&services](std::string_view chat_id, AgentKind kind, std::optional<std::string> model) {
                return set_chat_model(services.turn.store, services.turn.turns, chat_id, kind, std::move(model));
            }};
}

}  // namespace

Result<types::Message> send_message(const MessageServices& services, std::string chat_id, std::string text,
                                    std::vector<types::Attachment> attachments, bool queue) {
    auto images = MV_TRY(harness::agent::context::attachment_image(attachments));
    if (runner::is_starting(services.turn.turns, chat_id)) return fail(std::string(runner::kStillStarting));

    const std::optional<GoalCommand> goal = provider::turn::parse_goal_command(text);
    if (goal) {
        if (runner::is_turn_running(services.turn.turns, chat_id)) return fail(std::string(kGoalWhileRunning));
        if (auto chat = services.turn.store.find_thread(chat_id))
            if (auto refusal = goal_refusal(chat->agent, goal->kind)) return fail(std::move(*refusal));
        if (goal->kind == GoalCommand::Kind::Resume || goal->kind == GoalCommand::Kind::Set)
            MV_TRY(goal_state::clear_dismissed_goal(services.turn.store, chat_id));
    }

    if (auto chat = services.turn.store.find_thread(chat_id);
        chat && provider::turn::traits(chat->agent)->compacts_by_message && needs_compaction(services, *chat, text)) {
        MV_TRY(send_message(services, chat_id, "/compact", {}, false));
        queue = true;  // behind the compaction's turn
    }

    types::Message message = user_message(text, attachments);
    std::optional<changes::FirstMessageInfo> first;
    std::vector<std::string> subagents;
    std::optional<std::string> session_id;
    MV_TRY(services.turn.store.update_thread(chat_id,
                                             changes::append_user_message(message, first, subagents, session_id)));

    if (first) {
        const auto settings = services.turn.store.read_settings();
        const auto folder = project_folder(settings, first->projectId);
        std::string prompt = threads::title::split_leading_mentions(
            text, attachments, folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt);
        spawn_title_thread(services, chat_id, std::move(prompt), first->title, first->agent, first->model);
    }

    if (!goal) {
        auto chat = services.turn.store.find_thread(chat_id);
        if (chat && chat->goal &&
            (chat->goal->status == types::GoalStatus::Blocked || chat->goal->status == types::GoalStatus::Complete)) {
            MV_TRY(services.turn.store.dismiss_goal(chat_id, goal_state::goal_signature(*chat->goal)));
            output::stream::record_and_emit(targets_of(services), chat_id, events::GoalUpdated{std::nullopt});
        }
    }
    agents::chat::switch_to_mentioned_agent(custom_agents_of(services), chat_id, text, model_switch(services));
    runner::refresh_change_baseline(services.turn.turns, chat_id);

    // Both read the store, whose lock ranks before the map lock, so they come first. An agent that
    // declines to hold the message is idle or gone and has no subagent to wait for.
    AgentText composed = compose_agent_text(services, chat_id, text);
    if (!queue) tasks::subagents::wait_for_subagents(services.turn.turns, chat_id, subagents);
    std::shared_ptr<runner::AgentSession> retired;  // let go after the map lock
    std::optional<runner::StartClaim> claim;        // a new turn's, from the routing on
    bool delivered = false;
    auto route = [&](const runner::MapLock& map, runner::AgentSession* session) -> Result<DeliveryOutcome> {
        // A restore holds the chat's start claim for its whole run: the message would land in a
        // chat being rolled back.
        if (runner::is_starting(services.turn.turns, chat_id)) return fail(std::string(runner::kStillStarting));
        // A /goal command runs in a fresh agent process.
        if (goal && session) {
            retired = session->retire(map);
            session = services.turn.turns.find(map, chat_id);
        }
        if (session && queue) {
            if (MV_TRY(session->enqueue(map, {message.id, text, attachments, images}))) return DeliveryOutcome::Queued;
        }
        delivered = true;
        const DeliveryOutcome routed =
            session ? session->deliver(map, {message.id, std::move(composed.text), attachments, images}, session_id)
                    : DeliveryOutcome::NoLiveAgent;
        // Claimed before the map lock goes, so no restore comes between this and the start.
        if (routed == DeliveryOutcome::NoLiveAgent)
            claim.emplace(MV_TRY(runner::claim_start(services.turn.turns, chat_id)));
        return routed;
    };
    // A message that cannot wait is taken out of the chat again.
    const DeliveryOutcome outcome =
        MV_TRY_WITH(services.turn.turns.with_session(chat_id, route), [&](Error e) -> Error {
            Status removed = services.turn.store.update_thread(chat_id, changes::remove_message(message.id));
            return removed ? std::move(e) : std::move(removed).take_error();
        });
    retired.reset();
    // A new turn does the role step itself; a message held back without reaching the agent has told it nothing.
    if (delivered && outcome != DeliveryOutcome::NoLiveAgent)
        agents::chat::remember_chat_agent(custom_agents_of(services), chat_id, composed.role);

    logging::thread_log::send_entry(
        logging::LogLevel::Info, "chat", {.chat_id = chat_id, .message_id = message.id},
        logging::files::text_body("message sent: " + std::string(queue::outcome_label(outcome)) + ", " +
                                  std::to_string(attachments.size()) + " attachments"));

    switch (outcome) {
        case DeliveryOutcome::Steered:
            MV_TRY(services.turn.store.update_thread(chat_id, changes::mark_steer(message.id)));
            message.steer = true;
            break;
        case DeliveryOutcome::Queued: {
            bool queued = message.queued;
            auto holds = [&services](std::string_view chat, std::string_view id) {
                return runner::turn_holds_message(services.turn.turns, chat, id);
            };
            MV_TRY(
                services.turn.store.update_thread(chat_id, changes::mark_queued(message.id, chat_id, holds, queued)));
            message.queued = queued;
            break;
        }
        case DeliveryOutcome::SentToIdleAgent:
            orchestration::changes::restore::take_turn_checkpoint(services.turn.store, chat_id, message.id);
            break;
        case DeliveryOutcome::NoLiveAgent: {
            // A restore that ran since the message was added took it out with the later ones.
            const auto chat = services.turn.store.find_thread(chat_id);
            if (chat && std::none_of(chat->messages.begin(), chat->messages.end(),
                                     [&](const types::Message& m) { return m.id == message.id; }))
                return fail(std::string(runner::kStillStarting));
            events::ServerEvent started = events::MessageStarted{message};
            events::log_event(chat_id, started);
            services.turn.events(events::AgentEventPayload{chat_id, std::move(started)});
            MV_TRY(
                runner::start_turn(services.turn, {chat_id, text, attachments, std::move(images)}, std::move(*claim)));
            break;
        }
    }
    return message;
}

AgentText compose_agent_text(const MessageServices& services, std::string_view chat_id, std::string_view text) {
    const auto settings = services.turn.store.read_settings();
    const auto enabled_skills = skills::keep_enabled(skills::load_skills(settings));
    const auto chat = services.turn.store.find_thread(chat_id);
    std::string composed(text);
    if (auto mention = skills::find_skill_mention(text, enabled_skills); mention && chat)
        composed = skills::skill_invocation_text(provider::turn::traits(chat->agent)->skill_invocation, mention->skill,
                                                 mention->rest);
    if (!chat) return {std::move(composed), std::nullopt};
    auto [final_text, role] = agents::chat::role_prompt_for_turn(custom_agents_of(services), chat_id, composed, false);
    return {std::move(final_text), std::move(role)};
}

std::uint64_t default_compact_window(const MessageServices& services, AgentKind kind) {
    return settings::compact_window(services.turn.store.read_settings().tokens, kind);
}

void spawn_title_thread(const MessageServices& services, std::string chat_id, std::string prompt, std::string title,
                        AgentKind kind, std::optional<std::string> model) {
    threads::title::TitleJob job;
    job.message = std::move(prompt);
    job.chat_id = std::move(chat_id);
    job.title_before = std::move(title);
    job.model = std::move(model);
    job.store = services.title_store;
    job.events = services.title_events;
    job.generate = services.turn.store.read_settings().tokens.generateTitles;
    job.kind = kind;
    threads::title::spawn_title_job(std::move(job));
}

void cancel_turn(const MessageServices& services, std::string_view chat_id) {
    logging::thread_log::log_text(logging::LogLevel::Info, chat_id, "chat", "stopped by the person");
    stop_chat_turn(services, chat_id, true);
}

void stop_chat_turn(const MessageServices& services, std::string_view chat_id, bool soft) {
    std::optional<std::string> session_id;
    std::optional<std::string> line;
    if (auto chat = services.turn.store.find_thread(chat_id)) {
        session_id = chat->sessionId;
        const bool goal_active = chat->goal && chat->goal->status == types::GoalStatus::Active;
        if (session_id) {
            line = provider::turn::pause_goal_line(chat->agent, {.session_id = session_id, .agent_turn_id = {}});
            if (!goal_active) line.reset();
        }
    }
    if (soft)
        runner::interrupt_turn(services.turn.turns, chat_id, std::move(session_id), std::move(line));
    else
        runner::stop_turn(services.turn.turns, chat_id, std::move(line));
}

void shutdown_turns(const MessageServices& services) {
    std::thread jobs = logging::spawn_joinable("shutdown-jobs", turn::process::kLogTarget,
                                               [&services] { tasks::jobs::stop_all_jobs(services.turn.turns); });
    runner::stop_all_turns(services.turn.turns);
    jobs.join();
}

}  // namespace morvellan_server::orchestration::messages::send
