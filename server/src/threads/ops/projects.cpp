// Projects: adding a folder, making a new one with git, renaming, moving and removing.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "orchestration/turn/runner/registry.h"
#include "persistence/store/chat_changes.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "server.h"
#include "settings/settings.h"
#include "system/uuid.h"
#include "threads/ops.h"
#include "utf8/space.h"
#include "utf8/utf8.h"
#include "workspace/git.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
namespace runner = orchestration::turn::runner;
namespace changes = persistence::store::changes;
namespace settings_changes = persistence::store::settings_changes;
using types::Thread;

std::string io_text(const std::error_code& error) { return error.message(); }

}  // namespace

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

Result<std::string> find_project(Server& server, std::string_view project_id) {
    return MV_TRY(settings::find_project(server.store->read_settings(), project_id)).path;
}

Result<std::vector<std::string>> list_files(Server& server, std::string_view project_id) {
    const types::Project project = MV_TRY(settings::find_project(server.store->read_settings(), project_id));
    return workspace::git::list_project_files(project.path);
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

}  // namespace morvellan_server::threads::ops
