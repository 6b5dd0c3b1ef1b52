// The store: the one connection to morvellan.db with in-memory copies of the settings, of every chat
// with its messages and of every folder, all behind one lock.
//
// Reads are served from memory and hand out copies. Every change goes to the database first and
// reaches memory only after the database accepted it, inside one transaction wherever more than
// one row changes, so readers never see a state the database does not hold.
//
// Locking: the store lock is the outermost lock of the backend and is not re-entrant. A change
// handed to update_thread or update_settings runs under it and must not call the store. While
// holding it the store takes only the locks of the settings' keepers (settings/keepers.h, at
// settings saves) and whatever a caller's change takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/sqlite/connection.h"
#include "persistence/store/changes_stream.h"
#include "persistence/store/internal/summary_index.h"
#include "persistence/store/internal/thread_change.h"
#include "result.h"
#include "settings/settings.h"
#include "system/ranked_mutex.h"
#include "types/project.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store {

using Settings = morvellan_server::settings::Settings;

// The app_state key of a chat's dismissed goal is this followed by the chat id.
inline constexpr std::string_view kDismissedGoalPrefix = "dismissed-goal:";

namespace detail {
// What update_settings returns for a change returning T: Status for none, the change's own Result
// for a Result, else Result<T>.
template <class T>
struct SettingsResult {
    using type = Result<T>;
};
template <>
struct SettingsResult<void> {
    using type = Status;
};
template <class U>
struct SettingsResult<Result<U>> {
    using type = Result<U>;
};
}  // namespace detail

class Store {
public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Copies; changing them changes nothing stored.
    std::optional<types::Thread> find_thread(std::string_view id) const;
    std::vector<types::Thread> snapshot_threads() const;
    std::vector<types::Folder> list_folders() const;
    Settings read_settings() const;
    // The summary of every chat (see summary.h), in store order, from the positions the store
    // keeps: no other message is looked at, and the messages are shared, not copied.
    std::vector<types::Thread> thread_summaries();

    // Small state beside the settings. A failed read answers none, like a missing key.
    std::optional<std::string> get_app_state(std::string_view key) const;
    Status set_app_state(std::string_view key, std::string_view value);

    // Runs `change` (void(types::Thread&)) on a copy of the chat, writes the chat row and the
    // message rows that differ in one transaction, and puts the copy in place after the commit. No
    // chat with the id: success, and the change does not run. A change must leave id, createdAt,
    // folderId and position alone: the row keeps the stored ones.
    template <class Change>
    Status update_thread(std::string_view id, Change&& change) {
        std::lock_guard guard(lock_);
        Stored* stored = find_locked(id);
        if (stored == nullptr) return {};
        types::Thread copy = stored->chat;
        change(copy);
        SummaryIndex kept = stored->kept.changed(stored->chat.messages, copy.messages);
        MV_TRY(save_thread_change(connection_, stored->chat, copy));
        stored->chat = std::move(copy);
        stored->kept = std::move(kept);
        return {};
    }

    // Runs `body` (R(sqlite::Connection&)) on the connection under the lock and returns its value:
    // for the tables the store keeps no copy of (scheduled/stored). The body must not call the
    // store.
    template <class Body>
    decltype(auto) with_connection(Body&& body) {
        std::lock_guard guard(lock_);
        return std::forward<Body>(body)(connection_);
    }

    // The road of a running turn's events (changes_stream.cpp). `apply` edits the stored chat
    // itself, under the lock, and then, in one transaction, the chat row (when `target` says the
    // event may change the chat's own fields, or an earlier write of this kind failed) and the
    // columns `target` lists of the row of the message it names (when the chat holds it after the
    // change; the whole row when the database lacks it or an earlier write of it failed) are
    // written; with neither to write, nothing is. Nothing is copied and no other message is
    // compared or written. So `apply` changes no message but that one, and of it only the listed
    // columns, adds messages only at the end, and changes the chat's own fields only when `target`
    // says so. A failed write returns the error and leaves the change in memory, ahead of the
    // database until a later write of the same rows; this is the one exception to changing memory
    // only after the commit, taken on purpose for speed. A target that removes a message goes the
    // copying update_thread way instead. No chat: success.
    Status save_stream_update(std::string_view id, const StreamTarget& target,
                              const std::function<void(types::Thread&)>& apply);

    // Runs `change` (R(Settings&)) on a copy of the settings, saves the copy in one
    // transaction, hands it to the settings' keepers (settings::hand_on), puts the copy in place
    // and returns the change's value. The copy is saved whatever the change returned: a change that
    // refuses (a Result holding an error) leaves the copy as it was, and its error comes back
    // after that save.
    template <class Change>
    typename detail::SettingsResult<std::invoke_result_t<Change&, Settings&>>::type update_settings(Change&& change) {
        using Value = std::invoke_result_t<Change&, Settings&>;
        std::lock_guard guard(lock_);
        Settings copy = settings_;
        if constexpr (std::is_void_v<Value>) {
            change(copy);
            return commit_settings(std::move(copy));
        } else {
            Value value = change(copy);
            MV_TRY(commit_settings(std::move(copy)));
            return value;
        }
    }

    // Chats. Each runs under the lock, writes first and changes memory only after the commit.
    // New chats with their messages, appended to the list in the given order. An id that is
    // already stored, or given twice, is refused before anything is written.
    Status insert_threads(std::vector<types::Thread> chats);
    // Imported chats, as insert_threads, leaving out each whose session (agent and session id) or
    // whose source (importedFrom) a stored row holds at the insert: another process on the same
    // data folder may have imported it since this one read its chats. The count of chats kept.
    Result<std::uint32_t> insert_imported_threads(std::vector<types::Thread> chats);
    // Messages, session and goal removed; everything else stays.
    Status clear_thread(std::string_view id);
    // Notes the goal as dismissed under "dismissed-goal:" + id and removes it; "Chat not found"
    // when no chat has the id.
    Status dismiss_goal(std::string_view id, std::string_view marker);
    // The chat with its messages and side keys, in one transaction.
    Status delete_thread(std::string_view id);
    // Every chat of the project with its messages and side keys, and the project's folders, in one
    // transaction.
    Status delete_project_threads(std::string_view project_id);
    // The listed chats take positions 0, 1, ... in list order and the target folder; archived chats
    // of the same container that are not listed keep their slots. An id listed twice counts once,
    // at its first place.
    Status reorder_threads(const std::vector<std::string>& ids, const std::optional<std::string>& folder);
    // (agent, session id) of every chat with a session, and the sources of imported chats.
    std::vector<std::pair<types::AgentKind, std::string>> known_sessions() const;
    std::vector<std::string> imported_sources() const;

    // The folder the database lies in.
    const std::filesystem::path& data_folder() const { return data_folder_; }

    // Folders. A new folder comes after every folder of its project.
    Status create_folder(types::Folder folder);
    Status rename_folder(std::string_view id, std::string_view name);
    // The folder's chats go back to the project's top level in creation order, newest first.
    Status remove_folder(std::string_view id);

private:
    friend Result<std::unique_ptr<Store>> open_store(std::filesystem::path data_folder);

    Store(std::filesystem::path data_folder, Settings settings, std::vector<types::Thread> threads,
          std::vector<types::Folder> folders, sqlite::Connection connection);

    // A chat with the positions of the messages its summary keeps, changed together.
    struct Stored {
        explicit Stored(types::Thread thread) : chat(std::move(thread)), kept(chat.messages) {}
        types::Thread chat;
        SummaryIndex kept;
        bool row_behind = false;                   // a stream write failed: the chat row may be older than `chat`
        std::vector<std::string> messages_behind;  // ids whose rows a failed stream write left older
    };

    Stored* find_locked(std::string_view id);
    Status commit_settings(Settings copy);

    const std::filesystem::path data_folder_;
    mutable system::RankedMutex lock_{system::LockRank::Store};
    Settings settings_;
    std::vector<Stored> threads_;
    std::vector<types::Folder> folders_;
    mutable sqlite::Connection connection_;
};

// The open, migrated connection of the data folder: the folder is created, the journal set to WAL,
// the migrations run and, for a new database, the older JSON stores imported.
Result<sqlite::Connection> open_database(const std::filesystem::path& data_folder);

// Opens the database and loads everything, after settling what the last run left running:
// replies still streaming become cancelled and active goals paused. The settings are handed to
// their keepers before the store exists.
Result<std::unique_ptr<Store>> open_store(std::filesystem::path data_folder);

}  // namespace morvellan_server::persistence::store
