#include "orchestration/output/ingest/read/reader.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "events/event_lines.h"
#include "json/codec.h"
#include "json/value.h"
#include "logging/files/sink.h"
#include "logging/log.h"
#include "orchestration/approvals/approvals.h"
#include "orchestration/changes/change_tracker.h"
#include "orchestration/output/ingest/read/read.h"
#include "orchestration/output/ingest/read/turn_ends.h"
#include "orchestration/tasks/jobs/jobs.h"
#include "orchestration/tasks/subagents.h"
#include "orchestration/turn/end/end.h"
#include "orchestration/turn/process/kill.h"
#include "orchestration/turn/process/output_lines.h"
#include "orchestration/turn/process/stderr_tail.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "persistence/store/changes_turn.h"
#include "provider/turn/dispatch.h"
#include "system/time.h"
#include "system/uuid.h"
#include "usage/cache.h"

namespace morvellan_server::orchestration::output::ingest::read {
namespace {

using events::AgentEventPayload;
using events::ApprovalResolved;
using events::Compacted;
using events::Compacting;
using events::FileTouched;
using events::MessageCutOff;
using events::MessageQueued;
using events::Retrying;
using events::ServerEvent;
using events::SlashCommandsUpdated;
using events::TextDelta;
using events::Thinking;
using events::ToolFinished;
using events::ToolStarted;
using events::TurnCompleted;
using events::UsageReported;

namespace parsed = provider::parsed;
namespace process = turn::process;
using logging::LogLevel;

logging::files::LogContext log_context(const AgentSession& session, const ReaderState& state) {
    return {session.chat_id, state.reply_id, session.pid, session.kind};
}

void agent_log(const AgentSession& session, const ReaderState& state, LogLevel level, std::string text) {
    logging::files::agents_sink().log(level, "", log_context(session, state),
                                      logging::files::text_body(std::move(text)));
}

bool agent_log_admits(LogLevel level) { return logging::admits(logging::files::agents_sink().level(), level); }

void publish(AgentSession& session, ReaderState& state, ServerEvent event) {
    stream::emit_turn_event(turn_of(session, state), std::move(event));
}

std::optional<std::string_view> text_member(const json::Value& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

provider::turn::ParseContext parse_context(const AgentSession& session, const ReaderState& state) {
    provider::turn::ParseContext parse;
    parse.chat_id = session.chat_id;
    parse.project_folder = session.launch.cwd;
    if (state.session_id) parse.session_id = *state.session_id;
    if (session.launch.model) parse.model = *session.launch.model;
    if (session.launch.effort) parse.effort = *session.launch.effort;
    parse.message_text = session.request.text;
    parse.plan_mode = session.launch.plan_mode;
    parse.access_mode = session.launch.access_mode;
    parse.launch = &session.launch;
    return parse;
}

// Ends the subagent's reply in its own chat, unless the person deleted that chat meanwhile.
void complete_child(const stream::EventTargets& targets, const ChildEntry& child, types::MessageStatus status) {
    if (!targets.store.find_thread(child.chat_id)) return;
    stream::record_and_emit(targets, child.chat_id, TurnCompleted{child.reply_id, status, std::nullopt});
}

bool whole_messages(const AgentSession& session) { return provider::turn::traits(session.kind)->whole_messages; }

// Pending approvals die with the process: each is shown as denied, and a permission hook still
// waiting on one is refused.
void deny_pending_approvals(AgentSession& session, ReaderState& state) {
    std::vector<std::pair<std::string, std::string>> cards;
    for (auto& [id, pending] : session.take_pending_approvals()) cards.emplace_back(id, std::move(pending.message_id));
    std::vector<std::string> ids;
    for (const auto& card : cards) ids.push_back(card.first);
    for (const auto& waiter : session.registry().take_hook_waiters(ids)) waiter->close();
    for (auto& [id, message_id] : cards)
        publish(session, state,
                ApprovalResolved{message_id.empty() ? state.reply_id : message_id, std::move(id), false});
}

void handle_server_event(AgentSession& session, ReaderState& state, ServerEvent event) {
    if (std::holds_alternative<MessageCutOff>(event) && session.cancelled.load()) return;
    state.fresh_steer_reply = false;
    if (auto* delta = std::get_if<TextDelta>(&event)) {
        if (state.text_seen && (whole_messages(session) || !state.last_was_text)) delta->text.insert(0, "\n\n");
        state.text_seen = true;
    }
    if (std::holds_alternative<Thinking>(event)) {
        stream::emit_reasoning_delta(turn_of(session, state), state.buffers, std::move(event));
        return;
    }
    if (auto* started = std::get_if<ToolStarted>(&event)) {
        state.repeat_guard.tool_started(started->tool);
        if (state.tools.contains(started->tool.id)) {
            state.last_was_text = false;
            return;
        }
        state.tools.emplace(started->tool.id, started->messageId);
        const auto traits = provider::turn::traits(session.kind);
        if (traits->background_call) {
            // Shown as a background task only if the call is still open when the turn ends.
            if (auto task = traits->background_call(started->tool)) {
                TaskEntry entry;
                entry.task = std::move(*task);
                entry.sequence = state.task_sequence++;
                entry.announceable = true;
                state.tasks.insert_or_assign(started->tool.id, std::move(entry));
            }
        }
        const bool opens_child = traits->opens_subagent_chats && !started->tool.parent;
        if (opens_child) {
            if (auto child = tasks::subagents::open_subagent_chat(*state.targets, session.chat_id, started->tool)) {
                started->tool.childThreadId = child->chat_id;
                state.subagents.insert_or_assign(started->tool.id, ChildEntry{child->chat_id, child->reply_id, false});
            }
        }
    }
    if (auto* finished = std::get_if<ToolFinished>(&event)) {
        auto repeated = state.repeat_guard.tool_finished(
            finished->toolId, finished->isError,
            finished->output ? std::optional<std::string_view>(*finished->output) : std::nullopt);
        if (repeated && !state.first_error) {
            state.first_error = "Stopped: the agent called " + *repeated + " " + std::to_string(kRepeatLimit) +
                                " times in a row without getting anywhere.";
            process::terminate_tree(session.tree, session.exited);
        }
        if (auto it = state.tools.find(finished->toolId); it != state.tools.end()) finished->messageId = it->second;
        if (auto task = state.tasks.find(finished->toolId); task != state.tasks.end() && task->second.agent_reported &&
                                                            !task->second.ended &&
                                                            task->second.task.kind != "local_bash") {
            task->second.held_reply = finished->messageId;
            task->second.held_error = finished->isError;
            state.last_was_text = false;
            return;
        }
    }
    if (std::holds_alternative<FileTouched>(event)) state.repeat_guard.file_changed();

    const bool is_text = std::holds_alternative<TextDelta>(event);
    state.last_was_text = is_text;
    if (is_text) {
        stream::emit_text_delta(turn_of(session, state), state.buffers, std::move(event));
        return;
    }
    std::optional<std::pair<std::string, bool>> codex_call;
    if (const auto* finished = std::get_if<ToolFinished>(&event);
        finished && provider::turn::traits(session.kind)->background_call)
        codex_call = std::pair(finished->toolId, finished->isError);
    emit_parent_event(session, state, std::move(event));
    if (!codex_call) return;
    if (auto task = state.tasks.find(codex_call->first);
        task != state.tasks.end() && !task->second.agent_reported && !task->second.ended)
        for (auto& ended : end_background_task(
                 state.tasks, codex_call->first,
                 codex_call->second ? types::BackgroundTaskStatus::Failed : types::BackgroundTaskStatus::Done))
            emit_parent_event(session, state, std::move(ended));
}

void handle_steer_accepted(AgentSession& session, ReaderState& state) {
    session.steering_answered();
    if (!state.fresh_steer_reply) {
        flush_buffers(session, state);
        for (std::size_t i = state.completed_upto; i < state.replies.size(); ++i)
            publish(session, state, TurnCompleted{state.replies[i], types::MessageStatus::Complete, std::nullopt});
        state.completed_upto = state.replies.size();
        next_reply(session, state);
    }
    if (state.between_turns && !state.hold_input) session.close_input_if_idle();
    state.fresh_steer_reply = true;
}

void handle_steer_refused(AgentSession& session, ReaderState& state, const parsed::SteerRefused& refused) {
    logging::warn(kLogTarget, "the agent did not take the steering message: " + refused.reason);
    if (std::optional<process::InputMessage> oldest = session.take_oldest_steering()) {
        publish(session, state, MessageQueued{oldest->id, true});
        session.hold(std::move(*oldest));
    }
    if (state.between_turns && !state.hold_input) session.close_input_if_idle();
}

void handle_usage(AgentSession& session, ReaderState& state, const parsed::Usage& usage) {
    const std::string reply = upsert_entry(state.usage_entries, usage, state.reply_id);
    flush_buffers(session, state);
    publish(session, state, UsageReported{reply, state.usage_entries.reply_usage(reply)});
}

void publish_all(AgentSession& session, ReaderState& state, std::vector<ServerEvent> events) {
    for (auto& event : events) emit_parent_event(session, state, std::move(event));
}

TaskEntry* task_of(ReaderState& state, std::string_view task_id) {
    auto tool = state.task_tools.find(task_id);
    if (tool == state.task_tools.end()) return nullptr;
    auto entry = state.tasks.find(tool->second);
    return entry == state.tasks.end() ? nullptr : &entry->second;
}

void handle_task_info(AgentSession& session, ReaderState& state, parsed::TaskInfo info) {
    std::visit(
        [&](auto& shape) {
            using Shape = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<Shape, parsed::TaskStarted>) {
                session.note_task(shape.taskId, shape.task.toolId);
                const std::string tool_id = shape.task.toolId;
                state.task_tools.insert_or_assign(shape.taskId, tool_id);
                TaskEntry entry;
                entry.task = shape.task;
                entry.sequence = state.task_sequence++;
                entry.announceable = shape.main;
                entry.agent_reported = true;
                state.tasks.insert_or_assign(tool_id, std::move(entry));
                if (shape.backgrounded)
                    if (auto event = announce_background_task(state.tasks, tool_id, state.reply_id))
                        emit_parent_event(session, state, std::move(*event));
            } else if constexpr (std::is_same_v<Shape, parsed::TaskUpdated>) {
                TaskEntry* entry = task_of(state, shape.taskId);
                if (entry == nullptr || entry->ended) return;
                if (shape.status) entry->task.status = *shape.status;
                if (shape.description) entry->task.description = *shape.description;
                const std::string key = state.task_tools[shape.taskId];
                std::optional<ServerEvent> event;
                if (shape.backgrounded) event = announce_background_task(state.tasks, key, state.reply_id);
                if (!event) event = update_background_task(state.tasks, key);
                if (event) emit_parent_event(session, state, std::move(*event));
            } else if constexpr (std::is_same_v<Shape, parsed::TaskProgress>) {
                TaskEntry* entry = task_of(state, shape.taskId);
                if (entry == nullptr || entry->ended) return;
                entry->task.summary = shape.text;
                if (auto event = update_background_task(state.tasks, state.task_tools[shape.taskId]))
                    emit_parent_event(session, state, std::move(*event));
            } else if constexpr (std::is_same_v<Shape, parsed::TaskEnded>) {
                TaskEntry* entry = task_of(state, shape.taskId);
                if (entry == nullptr) return;
                if (shape.summary) entry->task.summary = *shape.summary;
                if (shape.outputFile) entry->task.output = *shape.outputFile;
                publish_all(session, state,
                            end_background_task(state.tasks, state.task_tools[shape.taskId], shape.status));
            } else {
                std::vector<std::string> gone;
                for (const auto& [task_id, tool_id] : state.task_tools) {
                    auto entry = state.tasks.find(tool_id);
                    if (entry == state.tasks.end() || entry->second.ended) continue;
                    if (std::find(shape.taskIds.begin(), shape.taskIds.end(), task_id) == shape.taskIds.end())
                        gone.push_back(tool_id);
                }
                publish_all(session, state, end_listed_tasks(state.tasks, gone));
            }
        },
        info.event);
    if (state.between_turns) settle_after_turn(session, state);
}

std::string exit_description(const Result<std::optional<system::process::ExitStatus>>& waited, int code) {
    if (!waited || !*waited) return "unknown";
    if (code >= 0) return "exit code: " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
    return std::string("exit code: ") + hex;
}

// Flushes the buffers and stops every task still open; true when the tasks' own reports showed
// the turn's files already.
bool end_open_tasks(AgentSession& session, ReaderState& state) {
    flush_buffers(session, state);
    bool tasks_reported = session.turn_finished.load();
    for (const auto& [key, entry] : state.tasks)
        if (!entry.ended && entry.announced_reply) tasks_reported = false;
    std::vector<tasks::subagents::EntryName> open = tasks::subagents::pending_entry_names_b(state.tasks);
    std::sort(open.begin(), open.end());
    std::vector<std::string> keys;
    for (auto& [sequence, key] : open) keys.push_back(std::move(key));
    publish_all(session, state, end_listed_tasks(state.tasks, keys));
    return tasks_reported;
}

struct ProcessExit {
    Result<std::optional<system::process::ExitStatus>> waited = std::optional<system::process::ExitStatus>();
    int code = -1;
    std::string error_output;
};

// Closes the agent's input, waits for the process, ends what is left of its tree and takes its
// standard error.
ProcessExit close_process(AgentSession& session, ReaderState& state, StderrCollector& collector) {
    session.close_input();
    ProcessExit exit;
    while (true) {
        exit.waited = session.tree.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        if (!exit.waited || *exit.waited) break;
    }
    const auto& waited = exit.waited;
    if (waited && *waited) exit.code = (*waited)->code ? *(*waited)->code : -(*waited)->signal.value_or(1);
    agent_log(session, state, session.cancelled.load() || (waited && exit.code == 0) ? LogLevel::Info : LogLevel::Error,
              "exit: " + exit_description(waited, exit.code));
    session.tree.signal_tree(SIGKILL);
    if (session.scope) session.registry().scopes().systemctl_user({"stop", "--no-block", *session.scope});
    session.exited->store(true);
    if (collector.thread.joinable()) collector.thread.join();
    exit.error_output = *collector.tail;
    return exit;
}

// The turn's end on the user's side: approvals, subagent chats and files settled, the goal, and
// the replies completed with `status` by `end_turn`.
void finish_turn(AgentSession& session, ReaderState& state, bool tasks_reported, types::MessageStatus status,
                 std::optional<std::string> error, bool process_closing) {
    const bool cancelled = status == types::MessageStatus::Cancelled;
    deny_pending_approvals(session, state);
    for (auto& [tool, child] : state.subagents) complete_child(*state.targets, child, status);
    state.subagents.clear();
    if (!tasks_reported) {
        auto current = changes::project_changes(session.cwd);
        std::vector<std::string> paths = session.turn_files(current ? *current : std::vector<changes::FileChange>{});
        for (auto& path : paths) publish(session, state, FileTouched{state.reply_id, std::move(path)});
    }
    std::optional<std::string> goal_stop = settle_goal(session, state, status);

    std::vector<std::string> open_replies(state.replies.begin() + static_cast<std::ptrdiff_t>(state.completed_upto),
                                          state.replies.end());
    state.completed_upto = state.replies.size();
    turn::end::TurnEnding ending;
    ending.error = std::move(error);
    ending.goal_stop_text = std::move(goal_stop);
    ending.cancelled = cancelled;
    ending.session_lost = state.session_lost && !cancelled;
    ending.status = status;
    ending.process_closing = process_closing;
    const std::string last_reply = state.reply_id;
    state.turn.reset();
    state.targets.reset();
    turn::end::end_turn(session, last_reply, std::move(open_replies), std::move(ending));
}

}  // namespace

stream::TurnContext& turn_of(AgentSession&, ReaderState& state) {
    state.turn->reply_id = state.reply_id;
    return *state.turn;
}

void flush_buffers(AgentSession& session, ReaderState& state) {
    stream::TurnContext& turn = turn_of(session, state);
    stream::flush_reasoning(turn, state.buffers);
    stream::flush_text(turn, state.buffers);
}

void next_reply(AgentSession& session, ReaderState& state) {
    stream::TurnContext& turn = turn_of(session, state);
    stream::start_next_reply(turn, state.buffers);
    state.reply_id = turn.reply_id;
    state.replies.push_back(state.reply_id);
    state.last_was_text = false;
    state.text_seen = false;
}

void emit_parent_event(AgentSession& session, ReaderState& state, ServerEvent event) {
    flush_buffers(session, state);
    std::optional<std::pair<std::string, bool>> finished_child;
    if (const auto* finished = std::get_if<ToolFinished>(&event))
        finished_child = std::pair(finished->toolId, finished->isError);
    publish(session, state, std::move(event));
    if (!finished_child) return;
    auto child = state.subagents.find(finished_child->first);
    if (child == state.subagents.end()) return;
    const ChildEntry entry = child->second;
    state.subagents.erase(child);
    complete_child(*state.targets, entry,
                   finished_child->second ? types::MessageStatus::Error : types::MessageStatus::Complete);
}

void handle_event(AgentSession& session, ReaderState& state, parsed::ParsedEvent event) {
    std::visit(
        [&](auto& item) {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, ServerEvent>) {
                handle_server_event(session, state, std::move(item));
            } else if constexpr (std::is_same_v<Item, parsed::SessionId>) {
                if (Status saved = session.store().update_thread(session.chat_id,
                                                                 persistence::store::changes::save_session_id(item.id));
                    !saved)
                    logging::warn(kLogTarget, "failed to save session id: " + saved.error());
                state.session_id = item.id;
            } else if constexpr (std::is_same_v<Item, parsed::SlashCommands>) {
                publish(session, state, SlashCommandsUpdated{std::move(item.commands)});
            } else if constexpr (std::is_same_v<Item, parsed::TaskInfo>) {
                handle_task_info(session, state, std::move(item));
            } else if constexpr (std::is_same_v<Item, parsed::RateLimits>) {
                usage::cache::record_windows(session.usage().lock, session.usage().value, session.kind, item.windows);
            } else if constexpr (std::is_same_v<Item, parsed::Usage>) {
                handle_usage(session, state, item);
            } else if constexpr (std::is_same_v<Item, parsed::AgentTurnId>) {
                state.agent_turns->fetch_add(1);
                session.set_agent_turn(item.id);
                state.between_turns = false;
            } else if constexpr (std::is_same_v<Item, parsed::Compacting>) {
                flush_buffers(session, state);
                publish(session, state, Compacting{state.reply_id});
            } else if constexpr (std::is_same_v<Item, parsed::Compacted>) {
                publish(session, state, Compacted{state.reply_id, std::move(item.summary)});
            } else if constexpr (std::is_same_v<Item, parsed::Retrying>) {
                ServerEvent retrying = Retrying{state.reply_id, item.reason, item.attempt, item.maxAttempts};
                events::log_event(state.targets->chat_log, session.chat_id, retrying);
                state.targets->sink(AgentEventPayload{session.chat_id, std::move(retrying)});
            } else if constexpr (std::is_same_v<Item, parsed::Error>) {
                if (!state.first_error) state.first_error = std::move(item.text);
            } else if constexpr (std::is_same_v<Item, parsed::SessionLost>) {
                state.session_lost = true;
            } else if constexpr (std::is_same_v<Item, parsed::StdinReply>) {
                session.send_line(item.line);
            } else if constexpr (std::is_same_v<Item, parsed::JobRequest>) {
                tasks::jobs::spawn_tool_call(session.shared_from_this(), item, state.reply_id);
            } else if constexpr (std::is_same_v<Item, parsed::ApprovalRequest>) {
                approvals::request_approval(session, turn_of(session, state), state.buffers, std::move(item));
            } else if constexpr (std::is_same_v<Item, parsed::AutoResolved>) {
            } else if constexpr (std::is_same_v<Item, parsed::ControlResponse>) {
                session.answer_control_request(item.requestId);
            } else if constexpr (std::is_same_v<Item, parsed::SteerAccepted>) {
                handle_steer_accepted(session, state);
            } else if constexpr (std::is_same_v<Item, parsed::SteerRefused>) {
                handle_steer_refused(session, state, item);
            } else if constexpr (std::is_same_v<Item, parsed::GoalEvent>) {
                apply_goal_event(session, state, item);
            } else if constexpr (std::is_same_v<Item, parsed::TurnFinished>) {
                handle_turn_finished(session, state);
            }
        },
        event);
}

void read_agent_output(std::shared_ptr<AgentSession> owner, std::string reply_id, std::optional<std::string> session_id,
                       process::WatchedPipe output, StderrCollector collector) {
    AgentSession& session = *owner;
    ReaderState state;
    state.reply_id = std::move(reply_id);
    state.session_id = std::move(session_id);
    state.replies.push_back(state.reply_id);
    state.targets = std::make_unique<stream::EventTargets>(stream::EventTargets{session.store(), session.events()});
    state.turn = std::make_unique<stream::TurnContext>(
        stream::TurnContext{*state.targets, session.chat_id, state.reply_id, session.shared_changes()});
    if (auto chat = session.store().find_thread(session.chat_id)) state.goal = chat->goal;

    std::optional<process::OutputLines> lines(std::in_place, std::move(output));
    bool any_line_parsed = false;
    while (auto line = lines->read_output_line()) {
        if (logging::files::agents_sink().level() != LogLevel::Off)
            logging::files::agents_sink().log_agent_output("out", log_context(session, state), *line);
        if (state.turn_ended) {
            if (agent_log_admits(LogLevel::Debug))
                agent_log(session, state, LogLevel::Debug, "dropped after the turn's end: " + *line);
            continue;
        }
        Result<json::Value> parsed_line = json::parse(*line);
        if (!parsed_line) {
            if (state.logged_keys.insert("unparsed").second)
                agent_log(session, state, LogLevel::Warning, "unparsed: " + *line);
            continue;
        }
        any_line_parsed = true;
        const json::Value& value = *parsed_line;
        const auto traits = provider::turn::traits(session.kind);
        if (state.between_turns && traits->session_start) {
            const bool session_start = traits->session_start(value);
            bool begins = session_start && session.turn_finished.exchange(false);
            // One hold: a message steered in now is not dropped unseen.
            if (session.drop_steering()) begins = true;
            if (begins) {
                next_reply(session, state);
                state.between_turns = false;
            }
        }
        const bool subagent_line = traits->subagent_member && text_member(value, *traits->subagent_member).has_value();
        if (traits->line_thread) {
            if (auto thread = traits->line_thread(value); thread && state.session_id && *thread != *state.session_id)
                continue;  // another agent thread's line: its subagent chat (none open here) or nowhere
        }
        std::vector<parsed::ParsedEvent> events =
            parse_agent_line(session.kind, value, parse_context(session, state), state.reply_id);
        if (events.empty() && !subagent_line && agent_log_admits(LogLevel::Debug)) {
            std::string key =
                std::string(text_member(value, "type").value_or(text_member(value, "method").value_or("untyped")));
            if (auto subtype = text_member(value, "subtype")) key += "/" + std::string(*subtype);
            if (state.logged_keys.insert(key).second) agent_log(session, state, LogLevel::Debug, "ignored: " + key);
        }
        for (auto& event : events) {
            if (state.turn_ended) break;
            if (auto kept = approvals::screen_request(session, std::move(event)))
                handle_event(session, state, std::move(*kept));
        }
    }

    // The end of the output.
    lines.reset();  // its hold on the process goes with it
    if (state.turn_ended) {
        // The turn ended at the agent's report; only the process was left to close.
        (void)close_process(session, state, collector);
        session.leave();
        session.gone->close();
        return;
    }
    const bool tasks_reported = end_open_tasks(session, state);
    const ProcessExit exit = close_process(session, state, collector);
    const auto& waited = exit.waited;
    const int code = exit.code;
    const std::string& error_output = exit.error_output;
    const bool cancelled = session.cancelled.load();
    if (const auto traits = provider::turn::traits(session.kind);
        traits->session_lost_at_end && traits->session_lost_at_end(error_output, any_line_parsed, session.launch))
        state.session_lost = true;

    types::MessageStatus status = types::MessageStatus::Complete;
    std::optional<std::string> error;
    if (cancelled) {
        status = types::MessageStatus::Cancelled;
    } else if (!state.first_error && waited && code == 0) {
        status = types::MessageStatus::Complete;
    } else {
        status = types::MessageStatus::Error;
        std::string text;
        if (state.first_error)
            text = *state.first_error;
        else if (auto tail = process::last_nonblank_lines(error_output))
            text = *tail;
        else if (!waited)
            text = "Agent exited unexpectedly";
        else
            text = "Agent exited with code " + std::to_string(code);
        error = process::agent_error_hint(std::move(text), session.kind);
    }
    finish_turn(session, state, tasks_reported, status, std::move(error), false);
    session.gone->close();
}

void end_at_report(AgentSession& session, ReaderState& state) {
    const bool tasks_reported = end_open_tasks(session, state);
    types::MessageStatus status = types::MessageStatus::Complete;
    std::optional<std::string> error;
    if (session.cancelled.load()) {
        status = types::MessageStatus::Cancelled;
    } else if (state.first_error) {
        status = types::MessageStatus::Error;
        error = process::agent_error_hint(std::move(*state.first_error), session.kind);
        state.first_error.reset();
    }
    state.turn_ended = true;
    finish_turn(session, state, tasks_reported, status, std::move(error), true);
}

}  // namespace morvellan_server::orchestration::output::ingest::read
