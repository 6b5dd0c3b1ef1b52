#include "threads/ops.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "folders.h"
#include "json/codec.h"
#include "logging/level.h"
#include "logging/log.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/chat_changes.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "persistence/store/summary.h"
#include "provider/probe/capture.h"
#include "provider/turn/dispatch.h"
#include "server.h"
#include "settings/settings.h"
#include "system/host/command.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "system/time.h"
#include "system/uuid.h"
#include "types/message.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
namespace runner = orchestration::turn::runner;
namespace changes = persistence::store::changes;
namespace settings_changes = persistence::store::settings_changes;
using types::Thread;

constexpr std::string_view kChatSource = "chat";
constexpr std::chrono::seconds kGitLimit{120};

void chat_line(std::string_view id, std::string text) {
    logging::thread_log::log_text(logging::LogLevel::Info, id, kChatSource, std::move(text));
}

std::uint64_t now() { return system::time::now_ms(); }

std::int64_t never_dragged(std::uint64_t created_at) {
    return -static_cast<std::int64_t>(std::min<std::uint64_t>(created_at, static_cast<std::uint64_t>(INT64_MAX)));
}

std::string or_default(const std::optional<std::string>& value) { return value ? *value : "default"; }
std::string flag(bool on) { return on ? "true" : "false"; }

// Stand-ins until the checkpoint module exists: the chat's project folder, and no refs to delete.
std::optional<fs::path> project_root_of_chat(Server& server, std::string_view id) {
    const auto chat = server.store->find_thread(id);
    if (!chat || !chat->projectId) return std::nullopt;
    auto project = settings::find_project(server.store->read_settings(), *chat->projectId);
    if (!project) return std::nullopt;
    return fs::path(project->path);
}
void delete_refs_except(const fs::path&, std::string_view, const std::vector<std::string>&) {}

fs::path api_sessions_dir() { return morvellan_server::folders().data / "api-sessions"; }

// A change that ends the agent's process when its value really changed.
template <class Get>
Status retiring_change(Server& server, std::string_view id, Get get, const changes::Change& set,
                       const std::function<std::string(const Thread&)>& line, bool* changed = nullptr) {
    const auto old = server.store->find_thread(id);
    if (!old) return fail("Chat not found");
    MV_TRY(server.store->update_thread(id, set));
    Thread updated = *old;
    set(updated);
    const bool differs = !(get(*old) == get(updated));
    if (changed != nullptr) *changed = differs;
    if (!differs) return {};
    chat_line(id, line(updated));
    runner::retire_agent(server.turns, id);
    return {};
}

std::string io_text(const std::error_code& error) { return error.message(); }

}  // namespace

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return name.find_first_of(std::string_view("/\\:*?\"<>|\0", 11)) == std::string_view::npos;
}

Result<std::string> user_name(std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    if (trimmed.empty()) return fail("Name can't be empty");
    return std::string(trimmed.substr(0, utf8::char_offset(trimmed, kMaxNameChars)));
}

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
    system::process::Command command = system::host::hidden_command("git");
    command.args = args;
    command.cwd = folder;
    command.stdin_stream = system::process::NullStream{};
    command.stdout_stream = system::process::PipeStream{};
    command.stderr_stream = system::process::PipeStream{};
    std::string shown = "git";
    for (const std::string& arg : args) shown += " " + arg;
    const auto failed = [&](const Error& error) { return fail(shown + ": " + error.message); };
    auto child = MV_TRY_WITH(system::scope::spawn_supervised(command), failed);
    provider::probe::CaptureOptions options;
    options.deadline = std::chrono::steady_clock::now() + kGitLimit;
    const auto capture = MV_TRY_WITH(provider::probe::capture_output(child, options), failed);
    if (capture.end == provider::probe::CaptureEnd::Deadline) return fail(shown + ": took too long");
    if (!capture.status || !capture.status->success()) {
        return fail(shown + ": " + std::string(utf8::trim_space(utf8::lossy(capture.err))));
    }
    return utf8::lossy(capture.out);
}

// Chats.

types::Thread summarize_thread(const Thread& thread) { return persistence::store::summarize(thread); }

std::vector<Thread> list_threads(Server& server) {
    std::vector<Thread> summaries = server.store->thread_summaries();
    // Stable by position: the store's order breaks ties. (position, index) pairs are sorted, then
    // the records are put in that order in place, each moved once along its cycle.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(summaries.size());
    for (std::size_t i = 0; i < summaries.size(); ++i) order.emplace_back(summaries[i].position, i);
    if (std::is_sorted(order.begin(), order.end())) return summaries;
    std::sort(order.begin(), order.end());
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start].second == start) continue;
        Thread held = std::move(summaries[start]);
        std::size_t at = start;
        while (order[at].second != start) {
            const std::size_t from = order[at].second;
            summaries[at] = std::move(summaries[from]);
            order[at].second = at;
            at = from;
        }
        summaries[at] = std::move(held);
        order[at].second = at;
    }
    return summaries;
}

Result<Thread> create_thread(Server& server, const types::NewThread& request) {
    if (request.projectId) MV_TRY(settings::find_project(server.store->read_settings(), *request.projectId));
    Thread chat;
    chat.id = request.id ? *request.id : system::new_uuid();
    if (server.store->find_thread(chat.id)) return fail("A chat with this id already exists");
    chat.projectId = request.projectId;
    chat.agent = request.agent;
    chat.model = request.model;
    chat.accessMode = request.accessMode;
    chat.effort = request.effort;
    chat.compactWindow = request.compactWindow;
    chat.planMode = request.planMode;
    chat.title = request.projectId ? "New task" : "New chat";
    chat.createdAt = now();
    chat.position = never_dragged(chat.createdAt);
    MV_TRY(server.store->insert_threads({chat}));
    chat_line(chat.id, "created: " + std::string(types::debug_name(chat.agent)) + ", model " + or_default(chat.model) +
                           ", " + std::string(types::debug_name(chat.accessMode)) + " access, effort " +
                           or_default(chat.effort) + ", plan mode " + flag(chat.planMode) + ", " +
                           (chat.projectId ? "in a project" : "a chat"));
    return chat;
}

Result<Thread> get_thread(Server& server, std::string_view id) {
    auto chat = server.store->find_thread(id);
    if (!chat) return fail("Chat not found");
    return std::move(*chat);
}

Status rename_thread(Server& server, std::string_view id, std::string_view title) {
    std::string name = MV_TRY(user_name(title));
    if (!server.store->find_thread(id)) return fail("Chat not found");
    MV_TRY(server.store->update_thread(id, changes::rename_thread(std::move(name))));
    chat_line(id, "renamed");
    return {};
}

void remove_api_session_files(const persistence::store::Store& store, const fs::path& sessions_dir,
                              std::string_view thread_id) {
    const auto chat = store.find_thread(thread_id);
    if (!chat || !provider::turn::traits(chat->agent)->session_files || !chat->sessionId) return;
    const std::string& session = *chat->sessionId;
    if (!is_plain_file_name(session)) return;
    std::error_code ignored;
    fs::remove(sessions_dir / (session + ".json"), ignored);
    fs::remove_all(sessions_dir / session, ignored);
}

void delete_subagent_threads(persistence::store::Store& store, std::string_view thread_id) {
    for (const Thread& chat : store.snapshot_threads()) {
        if (!chat.parent || chat.parent->threadId != thread_id) continue;
        if (Status deleted = store.delete_thread(chat.id); !deleted) {
            logging::warn(kLogTarget, "failed to delete a subagent's thread: " + deleted.error());
        }
    }
}

void delete_thread(Server& server, std::string_view id) {
    runner::stop_turn(server.turns, id);
    if (auto root = project_root_of_chat(server, id)) delete_refs_except(*root, id, {});
    remove_api_session_files(*server.store, api_sessions_dir(), id);
    const auto chat = server.store->find_thread(id);
    if (chat && !chat->projectId && logging::thread_log::is_usable_chat_id(id)) {
        std::error_code ignored;
        fs::remove_all(server.chats_dir / std::string(id), ignored);
    }
    if (Status deleted = server.store->delete_thread(id); !deleted) {
        logging::warn(kLogTarget, "failed to delete thread: " + deleted.error());
    }
    delete_subagent_threads(*server.store, id);
}

Status clear_thread(Server& server, std::string_view id) {
    orchestration::messages::send::stop_chat_turn(server, id, /*soft=*/false);
    if (auto root = project_root_of_chat(server, id)) delete_refs_except(*root, id, {});
    remove_api_session_files(*server.store, api_sessions_dir(), id);
    MV_TRY(server.store->clear_thread(id));
    chat_line(id, "cleared: its messages and agent session were deleted");
    return {};
}

types::MessageList fork_messages(const types::MessageList& messages) {
    types::MessageList copies;
    copies.reserve(messages.size());
    for (const types::Message& m : messages) {
        types::Message copy = m;
        copy.id = system::new_uuid();
        copy.queued = false;
        copy.background.clear();
        copies.push_back(std::move(copy));
    }
    return copies;
}

Result<Thread> fork_thread(Server& server, std::string_view thread_id, std::string_view message_id) {
    const auto source = server.store->find_thread(thread_id);
    if (!source) return fail("Chat not found");
    const auto at = std::find_if(source->messages.begin(), source->messages.end(),
                                 [&](const types::Message& m) { return m.id == message_id; });
    if (at == source->messages.end()) return fail("Message not found");
    types::MessageList upto = source->messages;
    upto.erase(upto.begin() + (at - source->messages.begin()) + 1, upto.end());

    Thread fork;
    fork.id = system::new_uuid();
    fork.title = source->title + " (fork)";
    fork.projectId = source->projectId;
    fork.agent = source->agent;
    fork.model = source->model;
    fork.accessMode = source->accessMode;
    fork.effort = source->effort;
    fork.compactWindow = source->compactWindow;
    fork.background = source->background;
    fork.folderId = source->folderId;
    fork.planMode = source->planMode;
    fork.slashCommands = source->slashCommands;
    fork.role = source->role;
    fork.messages = fork_messages(upto);
    fork.createdAt = now();
    fork.position = never_dragged(fork.createdAt);
    fork.contextPending = true;
    MV_TRY(server.store->insert_threads({fork}));
    chat_line(fork.id, "forked from " + source->id + " at message " + std::string(message_id));
    return fork;
}

Status reorder_threads(Server& server, const std::vector<std::string>& ids,
                       const std::optional<std::string>& folder_id) {
    if (folder_id) MV_TRY(find_folder(*server.store, *folder_id));
    return server.store->reorder_threads(ids, folder_id);
}

Status set_thread_model(Server& server, std::string_view id, types::AgentKind agent, std::optional<std::string> model) {
    const auto old = server.store->find_thread(id);
    if (!old) return fail("Chat not found");
    if (agent != old->agent && !old->messages.empty() && !old->contextPending) {
        return fail("The agent can't change after the conversation has started");
    }
    return retiring_change(
        server, id, [](const Thread& t) { return std::make_pair(t.agent, t.model); },
        changes::set_thread_model(agent, std::move(model)),
        [](const Thread& t) {
            return "agent " + std::string(types::debug_name(t.agent)) + ", model " + or_default(t.model);
        });
}

Status set_thread_effort(Server& server, std::string_view id, std::optional<std::string> effort) {
    return retiring_change(
        server, id, [](const Thread& t) { return t.effort; }, changes::set_thread_effort(std::move(effort)),
        [](const Thread& t) { return "effort " + or_default(t.effort); });
}

Status set_thread_plan_mode(Server& server, std::string_view id, bool on) {
    return retiring_change(
        server, id, [](const Thread& t) { return t.planMode; }, changes::set_thread_plan_mode(on),
        [](const Thread& t) { return "plan mode " + flag(t.planMode); });
}

Status set_thread_access_mode(Server& server, std::string_view id, types::AccessMode mode) {
    return retiring_change(
        server, id, [](const Thread& t) { return t.accessMode; }, changes::set_thread_access_mode(mode),
        [](const Thread& t) { return std::string(types::debug_name(t.accessMode)) + " access"; });
}

void apply_compact_window(runner::TurnRegistry& registry, std::string_view thread_id, std::uint64_t window) {
    const runner::MapLock map = registry.lock_map();
    runner::AgentSession* const found = registry.find(map, thread_id);
    if (found == nullptr) return;
    runner::AgentSession& agent = *found;
    if (agent.turn_finished.load()) return;
    if (auto line = provider::turn::compact_window_line(agent.kind, {}, window))
        orchestration::turn::process::send_line(agent.stdin, *line);
}

Status set_thread_compact_window(Server& server, std::string_view id, std::optional<std::uint64_t> window) {
    bool changed = false;
    MV_TRY(retiring_change(
        server, id, [](const Thread& t) { return t.compactWindow; }, changes::set_thread_compact_window(window),
        [](const Thread& t) {
            return "compact window " + (t.compactWindow ? "Some(" + std::to_string(*t.compactWindow) + ")" : "None");
        },
        &changed));
    if (!changed) return {};
    const auto chat = server.store->find_thread(id);
    if (!chat) return {};
    const std::uint64_t effective =
        window ? *window : orchestration::messages::send::default_compact_window(server, chat->agent);
    apply_compact_window(server.turns, id, effective);
    return {};
}

Status set_thread_pinned(Server& server, std::string_view id, bool pinned) {
    if (pinned) {
        const auto chat = server.store->find_thread(id);
        if (!chat) return fail("Chat not found");
        if (!chat->projectId) return fail("Only tasks in a project can be pinned");
    }
    return server.store->update_thread(id, changes::set_thread_pinned(pinned));
}

Status set_thread_favorite(Server& server, std::string_view id, bool favorite) {
    if (!server.store->find_thread(id)) return fail("Chat not found");
    return server.store->update_thread(id, changes::set_thread_favorite(favorite));
}

Status set_thread_archived(Server& server, std::string_view id, bool archived) {
    if (!server.store->find_thread(id)) return fail("Chat not found");
    if (archived) runner::stop_turn(server.turns, id);
    MV_TRY(server.store->update_thread(id, changes::set_thread_archived(archived)));
    chat_line(id, archived ? "archived" : "unarchived");
    return {};
}

Status set_thread_background(Server& server, std::string_view id, std::optional<types::ChatBackground> background) {
    return server.store->update_thread(id, changes::set_thread_background(std::move(background)));
}

std::optional<std::string> get_last_thread(Server& server) { return server.store->get_app_state("last_thread_id"); }

Status set_last_thread(Server& server, std::string_view id) {
    return server.store->set_app_state("last_thread_id", id);
}

// Projects and folders.

Result<types::Folder> find_folder(const persistence::store::Store& store, std::string_view id) {
    for (const types::Folder& f : store.list_folders()) {
        if (f.id == id) return f;
    }
    return fail("unknown folder " + std::string(id));
}

Result<types::Project> project_for_folder(std::string_view path) {
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
    if (error) return fail("Cannot open " + std::string(path) + ": " + io_text(error));
    if (!fs::is_directory(canonical, error)) return fail(std::string(path) + " is not a folder");
    types::Project project;
    project.id = system::new_uuid();
    project.path = utf8::lossy(canonical.native());
    const fs::path last = canonical.filename();
    project.name = last.empty() ? project.path : utf8::lossy(last.native());
    return project;
}

std::vector<std::string> project_thread_ids(const persistence::store::Store& store, std::string_view project_id) {
    std::vector<std::string> ids;
    for (const Thread& chat : store.snapshot_threads()) {
        if (chat.projectId == project_id) ids.push_back(chat.id);
    }
    return ids;
}

Result<std::vector<std::string>> list_files(Server& server, std::string_view project_id) {
    MV_TRY(settings::find_project(server.store->read_settings(), project_id));
    // Stand-in until the workspace listing exists.
    return std::vector<std::string>{};
}

Result<types::Project> add_project(Server& server, std::string_view path) {
    types::Project project = MV_TRY(project_for_folder(path));
    return server.store->update_settings(settings_changes::add_project(std::move(project), /*activate=*/true));
}

Result<types::Project> create_project(Server& server, std::string_view parent, std::string_view name) {
    const std::string_view trimmed = utf8::trim_space(name);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
        trimmed.find_first_of("/\\") != std::string_view::npos || trimmed.find('\0') != std::string_view::npos) {
        return fail("Project name must be a single folder name");
    }
    std::error_code error;
    const fs::path base = fs::canonical(fs::path(std::string(parent)), error);
    if (error) return fail("Cannot open " + std::string(parent) + ": " + io_text(error));
    if (!fs::is_directory(base, error)) return fail(utf8::lossy(base.native()) + " is not a folder");
    const fs::path target = base / std::string(trimmed);
    const std::string target_text = utf8::lossy(target.native());
    const fs::file_status status = fs::symlink_status(target, error);
    if (!error && fs::exists(status)) {
        if (!fs::is_directory(status)) return fail(target_text + " already exists and is not empty");
        fs::directory_iterator entries(target, error);
        if (error) return fail(io_text(error));
        if (entries != fs::directory_iterator()) return fail(target_text + " already exists and is not empty");
    }
    error.clear();
    fs::create_directories(target, error);
    if (error) return fail(io_text(error));
    MV_TRY(run_git(target, {"init", "-b", "main"}));
    return add_project(server, target_text);
}

Status remove_project(Server& server, std::string_view id) {
    MV_TRY(server.store->update_settings(settings_changes::remove_project(std::string(id))));
    return server.store->delete_project_threads(id);
}

Status rename_project(Server& server, std::string_view id, std::string_view name) {
    std::string cut = MV_TRY(user_name(name));
    return server.store->update_settings(settings_changes::rename_project(std::string(id), std::move(cut)));
}

Status relocate_project(Server& server, std::string_view id, std::string_view path) {
    const types::Project target = MV_TRY(project_for_folder(path));
    const std::vector<std::string> chats = project_thread_ids(*server.store, id);
    for (const std::string& chat : chats) {
        if (runner::is_turn_running(server.turns, chat)) {
            return fail("Stop this project's running tasks before changing its folder");
        }
    }
    const bool changed =
        MV_TRY(server.store->update_settings(settings_changes::relocate_project(std::string(id), target.path)));
    if (!changed) return {};
    std::shared_ptr<void> dropped;
    {
        std::lock_guard guard(server.project_watch.lock);
        if (server.project_watch.value && server.project_watch.value->project_id == id) {
            dropped = std::move(server.project_watch.value->watcher);
            server.project_watch.value.reset();
        }
    }
    dropped.reset();  // the watch ends outside the slot's lock
    for (const std::string& chat : chats) {
        runner::retire_agent(server.turns, chat);
        MV_TRY(server.store->update_thread(chat, changes::forget_session()));
    }
    return {};
}

std::vector<types::Folder> list_folders(Server& server) { return server.store->list_folders(); }

Result<types::Folder> create_folder(Server& server, std::string_view project_id, std::string_view name) {
    MV_TRY(settings::find_project(server.store->read_settings(), project_id));
    // Checked before the record is built: a return from inside a braced initializer would leave
    // its finished members undestroyed.
    std::string cut = MV_TRY(user_name(name));
    types::Folder folder{system::new_uuid(), std::string(project_id), std::move(cut)};
    MV_TRY(server.store->create_folder(folder));
    return folder;
}

Status remove_folder(Server& server, std::string_view id) {
    MV_TRY(find_folder(*server.store, id));
    return server.store->remove_folder(id);
}

Status rename_folder(Server& server, std::string_view id, std::string_view name) {
    std::string cut = MV_TRY(user_name(name));
    MV_TRY(find_folder(*server.store, id));
    return server.store->rename_folder(id, cut);
}

std::vector<std::string> get_collapsed(Server& server) {
    const auto stored = server.store->get_app_state("collapsed_sections");
    if (!stored) return {};
    auto ids = json::from_text<std::vector<std::string>>(*stored);
    return ids ? std::move(*ids) : std::vector<std::string>{};
}

Status set_collapsed(Server& server, const std::vector<std::string>& ids) {
    return server.store->set_app_state("collapsed_sections", json::to_text(ids));
}

}  // namespace morvellan_server::threads::ops
