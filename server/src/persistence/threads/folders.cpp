#include "persistence/threads/folders.h"

namespace morvellan_server::persistence::threads {

Result<types::Folder> folder_from_row(const sqlite::Statement& row) {
    types::Folder folder;
    for (auto [column, field] : {std::pair{0, &folder.id}, {1, &folder.projectId}, {2, &folder.name}}) {
        auto text = row.text(column);
        if (!text) return std::move(text).take_error();
        *field = std::move(*text);
    }
    return folder;
}

Result<std::vector<types::Folder>> load_folders(sqlite::Connection& db) {
    auto st = db.prepare("SELECT id, project_id, name FROM folders ORDER BY position");
    if (!st) return std::move(st).take_error();
    std::vector<types::Folder> folders;
    Status s = st->each_row([&](const sqlite::Statement& row) -> Status {
        auto folder = folder_from_row(row);
        if (!folder) return std::move(folder).take_error();
        folders.push_back(std::move(*folder));
        return {};
    });
    if (!s) return std::move(s).take_error();
    return folders;
}

}  // namespace morvellan_server::persistence::threads
