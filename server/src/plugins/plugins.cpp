#include "plugins/plugins.h"

#include <utility>

#include "system/once_cell.h"

namespace morvellan_server::plugins {
namespace {

system::OnceCell<std::filesystem::path>& cell() {
    static system::OnceCell<std::filesystem::path> base;
    return base;
}

}  // namespace

bool set_plugins_base(std::filesystem::path folder) { return cell().set(std::move(folder)); }

std::optional<std::filesystem::path> plugins_base() { return cell().get(); }

}  // namespace morvellan_server::plugins
