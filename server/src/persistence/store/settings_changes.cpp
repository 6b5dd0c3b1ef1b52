#include "persistence/store/settings_changes.h"

#include <algorithm>

namespace morvellan_server::persistence::store::settings_changes {

std::function<void(Settings&)> replace_settings(Settings settings) {
    return [settings = std::move(settings)](Settings& s) { s = settings; };
}

std::function<Result<bool>(Settings&)> relocate_project(std::string id, std::string path) {
    return [id = std::move(id), path = std::move(path)](Settings& s) -> Result<bool> {
        for (const types::Project& p : s.projects) {
            if (p.id != id && p.path == path) return fail(path + " is already the folder of " + p.name);
        }
        for (types::Project& p : s.projects) {
            if (p.id != id) continue;
            const bool changed = p.path != path;
            p.path = path;
            return changed;
        }
        return fail("unknown project " + id);
    };
}

std::function<Status(Settings&)> rename_project(std::string id, std::string name) {
    return [id = std::move(id), name = std::move(name)](Settings& s) -> Status {
        for (types::Project& p : s.projects) {
            if (p.id != id) continue;
            p.name = name;
            return {};
        }
        return fail("unknown project " + id);
    };
}

std::function<types::Project(Settings&)> add_project(types::Project project, bool activate) {
    return [project = std::move(project), activate](Settings& s) {
        auto known = std::find_if(s.projects.begin(), s.projects.end(),
                                  [&](const types::Project& p) { return p.path == project.path; });
        types::Project value = known != s.projects.end() ? *known : project;
        if (known == s.projects.end()) s.projects.push_back(project);
        if (activate) s.activeProjectId = value.id;
        return value;
    };
}

std::function<void(Settings&)> remove_project(std::string id) {
    return [id = std::move(id)](Settings& s) {
        std::erase_if(s.projects, [&](const types::Project& p) { return p.id == id; });
        if (s.activeProjectId == id) {
            s.activeProjectId = s.projects.empty() ? std::nullopt : std::optional<std::string>(s.projects.front().id);
        }
    };
}

}  // namespace morvellan_server::persistence::store::settings_changes
