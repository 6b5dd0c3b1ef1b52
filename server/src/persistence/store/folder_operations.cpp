// Creating, renaming and removing the folders of a project's chat list.
#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"

namespace morvellan_server::persistence::store {

Status Store::create_folder(types::Folder folder) {
    std::lock_guard guard(lock_);
    MV_TRY(run_one(connection_,
                   "INSERT INTO folders (id, project_id, name, position) VALUES (?1, ?2, ?3, "
                   "(SELECT COALESCE(MAX(position), -1) + 1 FROM folders WHERE project_id = ?2))",
                   folder.id, folder.projectId, folder.name));
    folders_.push_back(std::move(folder));
    return {};
}

Status Store::rename_folder(std::string_view id, std::string_view name) {
    std::lock_guard guard(lock_);
    MV_TRY(run_one(connection_, "UPDATE folders SET name = ?1 WHERE id = ?2", name, id));
    for (types::Folder& f : folders_) {
        if (f.id == id) {
            f.name = std::string(name);
            break;
        }
    }
    return {};
}

Status Store::remove_folder(std::string_view id) {
    std::lock_guard guard(lock_);
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction&) -> Status {
        MV_TRY(run_statement(connection_,
                             "UPDATE threads SET folder_id = NULL, position = -created_at WHERE folder_id = ?1", id));
        return run_statement(connection_, "DELETE FROM folders WHERE id = ?1", id);
    }));
    std::erase_if(folders_, [&](const types::Folder& f) { return f.id == id; });
    for (Stored& s : threads_) {
        types::Thread& t = s.chat;
        if (t.folderId != id) continue;
        t.folderId.reset();
        t.position = -static_cast<std::int64_t>(t.createdAt);
    }
    return {};
}

}  // namespace morvellan_server::persistence::store
