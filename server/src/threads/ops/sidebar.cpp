// The sidebar's folders of a project's chats, and which of its sections are collapsed.
#include <string>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "persistence/store/store.h"
#include "server.h"
#include "settings/settings.h"
#include "system/uuid.h"
#include "threads/ops.h"

namespace morvellan_server::threads::ops {

Result<types::Folder> find_folder(const persistence::store::Store& store, std::string_view id) {
    for (const types::Folder& f : store.list_folders()) {
        if (f.id == id) return f;
    }
    return fail("unknown folder " + std::string(id));
}

std::vector<types::Folder> list_folders(Server& server) { return server.store->list_folders(); }

Result<types::Folder> create_folder(Server& server, std::string_view project_id, std::string_view name) {
    MV_TRY(settings::find_project(server.store->read_settings(), project_id));
    // Checked before the record is built: a return from inside a braced initializer would leave
    // its finished members undestroyed.
    std::string cut = MV_TRY(user_name(name));
    types::Folder folder{system::new_uuid(), std::string(project_id), std::move(cut)};
    MV_TRY(server.store->create_folder(folder));
    return folder;
}

Status remove_folder(Server& server, std::string_view id) {
    MV_TRY(find_folder(*server.store, id));
    return server.store->remove_folder(id);
}

Status rename_folder(Server& server, std::string_view id, std::string_view name) {
    std::string cut = MV_TRY(user_name(name));
    MV_TRY(find_folder(*server.store, id));
    return server.store->rename_folder(id, cut);
}

std::vector<std::string> get_collapsed(Server& server) {
    const auto stored = server.store->get_app_state("collapsed_sections");
    if (!stored) return {};
    auto ids = json::from_text<std::vector<std::string>>(*stored);
    return ids ? std::move(*ids) : std::vector<std::string>{};
}

Status set_collapsed(Server& server, const std::vector<std::string>& ids) {
    return server.store->set_app_state("collapsed_sections", json::to_text(ids));
}

}  // namespace morvellan_server::threads::ops
