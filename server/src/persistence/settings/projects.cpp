#include "persistence/settings/projects.h"

namespace morvellan_server::persistence::settings {

Result<types::Project> project_from_row(const sqlite::Statement& row) {
    types::Project project;
    for (auto [column, field] : {std::pair{0, &project.id}, {1, &project.name}, {2, &project.path}}) {
        auto text = MV_TRY(row.text(column));
        *field = std::move(text);
    }
    return project;
}

Result<std::vector<types::Project>> load_projects(sqlite::Connection& db) {
    auto st = MV_TRY(db.prepare("SELECT id, name, path FROM projects ORDER BY position"));
    std::vector<types::Project> projects;
    MV_TRY(st.append_rows(projects, project_from_row));
    return projects;
}

Status save_projects(sqlite::Transaction& tx, const std::vector<types::Project>& projects) {
    MV_TRY(tx.connection().execute("DELETE FROM projects"));
    auto st =
        MV_TRY(tx.connection().prepare("INSERT INTO projects (id, name, path, position) VALUES (?1, ?2, ?3, ?4)"));
    for (std::size_t i = 0; i < projects.size(); ++i) {
        const types::Project& p = projects[i];
        st.reset();
        MV_TRY(st.bind_all(p.id, p.name, p.path, static_cast<std::uint64_t>(i)));
        MV_TRY(st.run());
    }
    return {};
}

}  // namespace morvellan_server::persistence::settings
