#include "import/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "import/read.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "system/fs/real_path.h"
#include "system/host/home.h"
#include "system/os_error.h"
#include "system/uuid.h"
#include "threads/ops.h"
#include "threads/title/text.h"
#include "utf8/space.h"

namespace morvellan_server::import {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUntitled = "Imported conversation";

// Two imports at once would each find the same conversations new and store them twice: the mutex
// holds this process's other imports back, a lock on a file in the data folder those of another
// process on the same folder.
std::mutex& import_lock() {
    static std::mutex lock;
    return lock;
}

class FolderLock {
public:
    static Result<FolderLock> take(const fs::path& data_folder) {
        const fs::path path = data_folder / "import.lock";
        FolderLock held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (held.fd_ < 0) return fail("Could not lock the imports: " + system::os_error_text(errno));
        int locked = -1;
        do {
            locked = ::flock(held.fd_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) return fail("Could not lock the imports: " + system::os_error_text(errno));
        return held;
    }
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Closing the descriptor lets the lock go.
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

std::string listed(const std::vector<types::ImportSource>& sources) {
    std::string text = "[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) text += ", ";
        text += types::label(sources[i]);
    }
    return text + "]";
}

// T3 Code's throw-away folders give no project.
bool in_scratch(const std::string& folder) {
    const std::optional<fs::path> home = system::host::home_folder();
    return home && system::fs::path_inside_resolved(folder, (*home / ".t3" / "scratch").native());
}

// Only an absolute folder is tested: a relative one would be looked up from our own working folder.
// A U+FFFD stands for bytes a database held that were not UTF-8: the text no longer names the
// folder the tool ran in, and could name another one.
bool gives_project(const std::string& folder) {
    if (!folder.starts_with('/') || folder.find('\0') != std::string::npos) return false;
    if (folder.find("\xEF\xBF\xBD") != std::string::npos) return false;
    std::error_code error;
    return fs::is_directory(fs::path(folder), error) && !in_scratch(folder);
}

Result<std::optional<std::string>> choose_project(persistence::store::Store& store, const std::string& label,
                                                  const ImportedConversation& conversation) {
    if (!gives_project(conversation.folder)) {
        log_line(label + ": importing " + conversation.id + " as a chat (" + conversation.folder + ")");
        return std::optional<std::string>{};
    }
    log_line(label + ": importing " + conversation.id + " into project " + conversation.folder);
    auto logged = [&](Error e) {
        log_line(label + ": couldn't add project " + conversation.folder + ": " + e.message);
        return e;
    };
    types::Project project = MV_TRY_WITH(threads::ops::project_for_folder(conversation.folder), logged);
    const types::Project added = MV_TRY_WITH(store.update_settings(persistence::store::settings_changes::add_project(
                                                 std::move(project), /*activate=*/false)),
                                             logged);
    return std::optional<std::string>(added.id);
}

std::uint64_t unsigned_time(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

}  // namespace

types::Thread thread_from_conversation(const ImportedConversation& conversation,
                                       std::optional<std::string> project_id) {
    types::Thread chat;
    chat.id = system::new_uuid();
    chat.projectId = std::move(project_id);
    if (conversation.title && !utf8::trim_space(*conversation.title).empty()) {
        chat.title = *conversation.title;
    } else {
        for (const ImportedMessage& message : conversation.messages) {
            if (message.role != types::Role::User) continue;
            chat.title = threads::title::fallback_title(threads::title::skip_leading_mentions(message.text));
            break;
        }
        if (chat.title.empty()) chat.title = kUntitled;
    }
    chat.agent = conversation.agent;
    chat.model = conversation.model;
    chat.accessMode = types::AccessMode::FullAccess;
    if (conversation.transcript_only) {
        chat.importedFrom = conversation.id;
    } else {
        chat.sessionId = conversation.id;
    }
    chat.contextPending = conversation.transcript_only;
    chat.createdAt = unsigned_time(conversation.created_at);
    chat.position = -conversation.created_at;
    for (const ImportedMessage& from : conversation.messages) {
        types::Message message;
        message.id = system::new_uuid();
        message.role = from.role;
        message.text = from.text;
        message.createdAt = unsigned_time(from.created_at);
        message.status = types::MessageStatus::Complete;
        chat.messages.push_back(std::move(message));
    }
    return chat;
}

ImportScan scan(const ImportServices& services, types::ImportSource kind) {
    log_line(std::string(types::label(kind)) + ": scan started");
    const KnownSessions known = services.store.known_sessions();
    const ImportedKeys imported = services.store.imported_sources();
    const ScanStep step = scan_source(services.store, services.chats_dir, kind, known, imported);
    return ImportScan{kind, step.found, static_cast<std::uint32_t>(step.fresh.size()), step.subagents};
}

Result<std::uint32_t> run_import(const ImportServices& services, const std::vector<types::ImportSource>& sources) {
    const std::lock_guard one_at_a_time(import_lock());
    const FolderLock one_per_folder = MV_TRY(FolderLock::take(services.store.data_folder()));
    log_line("import started: " + listed(sources));
    KnownSessions known = services.store.known_sessions();
    ImportedKeys imported = services.store.imported_sources();
    std::vector<types::Thread> chats;
    for (const types::ImportSource kind : sources) {
        const std::string label(types::label(kind));
        ScanStep step = scan_source(services.store, services.chats_dir, kind, known, imported);
        for (ImportedConversation& conversation : step.fresh) {
            if (present(conversation, known, imported)) {
                log_line(label + ": skipped " + conversation.id + ": imported from another source");
                continue;
            }
            if (conversation.transcript_only) {
                imported.push_back(conversation.id);
            } else {
                known.emplace_back(conversation.agent, conversation.id);
            }
            std::optional<std::string> project = MV_TRY(choose_project(services.store, label, conversation));
            chats.push_back(thread_from_conversation(conversation, std::move(project)));
        }
    }
    // What another process on the folder stored since this one read its chats is left out here.
    const std::uint32_t count = MV_TRY_WITH(services.store.insert_imported_threads(std::move(chats)), [](Error e) {
        log_line("import failed saving threads: " + e.message);
        return e;
    });
    log_line("import finished: " + std::to_string(count) + " threads added");
    return count;
}

}  // namespace morvellan_server::import
