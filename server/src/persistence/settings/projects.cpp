#include "persistence/settings/projects.h"

namespace morvellan_server::persistence::settings {

Result<types::Project> project_from_row(const sqlite::Statement& row) {
    types::Project project;
    for (auto [column, field] : {std::pair{0, &project.id}, {1, &project.name}, {2, &project.path}}) {
        auto text = row.text(column);
        if (!text) return std::move(text).take_error();
        *field = std::move(*text);
    }
    return project;
}

Result<std::vector<types::Project>> load_projects(sqlite::Connection& db) {
    auto st = db.prepare("SELECT id, name, path FROM projects ORDER BY position");
    if (!st) return std::move(st).take_error();
    std::vector<types::Project> projects;
    Status s = st->each_row([&](const sqlite::Statement& row) -> Status {
        auto project = project_from_row(row);
        if (!project) return std::move(project).take_error();
        projects.push_back(std::move(*project));
        return {};
    });
    if (!s) return std::move(s).take_error();
    return projects;
}

Status save_projects(sqlite::Transaction& tx, const std::vector<types::Project>& projects) {
    if (Status s = tx.connection().execute("DELETE FROM projects"); !s) return s;
    auto st =
        tx.connection().prepare("INSERT INTO projects (id, name, path, position) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::move(st).take_error();
    for (std::size_t i = 0; i < projects.size(); ++i) {
        const types::Project& p = projects[i];
        st->reset();
        if (Status s = st->bind_all(p.id, p.name, p.path, static_cast<std::uint64_t>(i)); !s) return s;
        if (Status s = st->run(); !s) return s;
    }
    return {};
}

}  // namespace morvellan_server::persistence::settings
