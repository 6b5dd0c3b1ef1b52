#include "persistence/threads/folders.h"

namespace morvellan_server::persistence::threads {

Result<types::Folder> folder_from_row(const sqlite::Statement& row) {
    types::Folder folder;
    for (auto [column, field] : {std::pair{0, &folder.id}, {1, &folder.projectId}, {2, &folder.name}}) {
        auto text = MV_TRY(row.text(column));
        *field = std::move(text);
    }
    return folder;
}

Result<std::vector<types::Folder>> load_folders(sqlite::Connection& db) {
    auto st = MV_TRY(db.prepare("SELECT id, project_id, name FROM folders ORDER BY position"));
    std::vector<types::Folder> folders;
    MV_TRY(st.append_rows(folders, folder_from_row));
    return folders;
}

}  // namespace morvellan_server::persistence::threads
