// The server's chat, project and sidebar-folder operations behind the desktop commands: each is a
// plain call that reads and changes the store, stops or retires the chat's agent, writes one line
// to the chat's log and answers a value or one error text. None emits an event.
//
// No operation holds the store lock or a registry lock while it runs git, ends processes or
// deletes folders: lookups, changes and registry calls are separate calls.
//
// Defined in threads/ops/, a file for each kind of operation; what they change in a chat or in the
// settings is one of the store's named changes (persistence/store/chat_changes.h,
// settings_changes.h), so the tested change is the one that runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"
#include "types/chat_background.h"
#include "types/new_thread.h"
#include "types/project.h"
#include "types/thread.h"

namespace morvellan_server {
class Server;
namespace persistence::store {
class Store;
}
namespace orchestration::turn::runner {
class TurnRegistry;
}
namespace scheduled {
struct SchedulerServices;
}
}  // namespace morvellan_server

namespace morvellan_server::threads::ops {

inline constexpr std::string_view kLogTarget = "morvellan_server::threads::ops";
inline constexpr std::size_t kMaxNameChars = 120;

// Chats.
std::vector<types::Thread> list_threads(Server& server);
// What the scheduler works with: the server's parts, and creating, deleting and sending to a chat
// through the operations here; it holds the server by reference.
scheduled::SchedulerServices scheduler_services(Server& server);
// Refuses an id that already names a chat ("A chat with this id already exists").
Result<types::Thread> create_thread(Server& server, const types::NewThread& request);
Result<types::Thread> get_thread(Server& server, std::string_view id);
Status rename_thread(Server& server, std::string_view id, std::string_view title);
void delete_thread(Server& server, std::string_view id);
Status clear_thread(Server& server, std::string_view id);
Result<types::Thread> fork_thread(Server& server, std::string_view thread_id, std::string_view message_id);
Status reorder_threads(Server& server, const std::vector<std::string>& ids,
                       const std::optional<std::string>& folder_id);
Status set_thread_model(Server& server, std::string_view id, types::AgentKind agent, std::optional<std::string> model);
Status set_thread_effort(Server& server, std::string_view id, std::optional<std::string> effort);
Status set_thread_compact_window(Server& server, std::string_view id, std::optional<std::uint64_t> window);
Status set_thread_pinned(Server& server, std::string_view id, bool pinned);
Status set_thread_favorite(Server& server, std::string_view id, bool favorite);
Status set_thread_archived(Server& server, std::string_view id, bool archived);
Status set_thread_plan_mode(Server& server, std::string_view id, bool on);
Status set_thread_access_mode(Server& server, std::string_view id, types::AccessMode mode);
Status set_thread_background(Server& server, std::string_view id, std::optional<types::ChatBackground> background);
std::optional<std::string> get_last_thread(Server& server);
Status set_last_thread(Server& server, std::string_view id);

// Projects and sidebar folders.
// The project's folder as stored; "unknown project {id}" when no project has the id.
Result<std::string> find_project(Server& server, std::string_view project_id);
Result<std::vector<std::string>> list_files(Server& server, std::string_view project_id);
Result<types::Project> add_project(Server& server, std::string_view path);
Result<types::Project> create_project(Server& server, std::string_view parent, std::string_view name);
Status remove_project(Server& server, std::string_view id);
Status rename_project(Server& server, std::string_view id, std::string_view name);
Status relocate_project(Server& server, std::string_view id, std::string_view path);
std::vector<types::Folder> list_folders(Server& server);
Result<types::Folder> create_folder(Server& server, std::string_view project_id, std::string_view name);
Status remove_folder(Server& server, std::string_view id);
Status rename_folder(Server& server, std::string_view id, std::string_view name);
std::vector<std::string> get_collapsed(Server& server);
Status set_collapsed(Server& server, const std::vector<std::string>& ids);

// Lookups and helpers.
Result<types::Folder> find_folder(const persistence::store::Store& store, std::string_view id);
// A new project for the folder: its real path (links resolved), named by its last component.
Result<types::Project> project_for_folder(std::string_view path);
std::vector<std::string> project_thread_ids(const persistence::store::Store& store, std::string_view project_id);
// The chat with only the messages the sidebar needs: the last, streaming ones, ones with live
// background tasks, queued ones and ones with a pending approval.
types::Thread summarize_thread(const types::Thread& thread);
// Copies with new ids, not queued and without background tasks.
types::MessageList fork_messages(const types::MessageList& messages);
// Deletes the chats whose parent is this chat (one level), store rows only.
void delete_subagent_threads(persistence::store::Store& store, std::string_view thread_id);
// Deletes the api-kind chat's session file and folder in `sessions_dir`; nothing unless the
// session id is a plain file name (not empty, no leading ".", none of / \ : * ? " < > | nor NUL).
void remove_api_session_files(const persistence::store::Store& store, const std::filesystem::path& sessions_dir,
                              std::string_view thread_id);
// Sends the window to the chat's running api-kind turn; other agents take it with their next start.
void apply_compact_window(orchestration::turn::runner::TurnRegistry& registry, std::string_view thread_id,
                          std::uint64_t window);

// Whether an id may name a file in a folder by the rules above.
bool is_plain_file_name(std::string_view name);
// Trimmed of Unicode white space and cut to 120 characters; "Name can't be empty".
Result<std::string> user_name(std::string_view text);
// Git in the folder; its standard output, or "git <args>: <standard error trimmed>".
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace morvellan_server::threads::ops
