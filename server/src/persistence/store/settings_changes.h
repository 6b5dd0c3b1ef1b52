// The changes that the settings save and the project operations hand to Store::update_settings.
// Ids and paths are compared exactly; a path is kept in the form the caller gives it.
#pragma once

#include <functional>
#include <string>

#include "result.h"
#include "settings/settings.h"
#include "types/project.h"

namespace morvellan_server::persistence::store::settings_changes {

using morvellan_server::settings::Settings;

// The whole record replaced by the given one, projects and active project included.
std::function<void(Settings&)> replace_settings(Settings settings);

// Moves a project to another folder: whether its path changed, "{path} is already the folder of
// {name}" when another project has that path, or "unknown project {id}".
std::function<Result<bool>(Settings&)> relocate_project(std::string id, std::string path);

// "unknown project {id}" when no project has the id.
std::function<Status(Settings&)> rename_project(std::string id, std::string name);

// The project already known under the same path, or the given one appended; with `activate` it
// becomes the active project.
std::function<types::Project(Settings&)> add_project(types::Project project, bool activate);

// The active project passes to the first one left, or none.
std::function<void(Settings&)> remove_project(std::string id);

}  // namespace morvellan_server::persistence::store::settings_changes
