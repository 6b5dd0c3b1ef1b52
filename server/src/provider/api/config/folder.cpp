#include "provider/api/config/folder.h"

#include <utility>

#include "system/once_cell.h"

namespace morvellan_server::provider::api::config {
namespace {

system::OnceCell<std::filesystem::path>& cell() {
    static system::OnceCell<std::filesystem::path> folder;
    return folder;
}

}  // namespace

bool set_config_folder(std::filesystem::path folder) { return cell().set(std::move(folder)); }

std::optional<std::filesystem::path> config_folder() { return cell().get(); }

}  // namespace morvellan_server::provider::api::config
