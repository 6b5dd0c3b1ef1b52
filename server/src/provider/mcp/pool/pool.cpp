#include "provider/mcp/pool/pool.h"

#include <utility>

#include "system/once_cell.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

system::OnceCell<std::filesystem::path>& cell() {
    static system::OnceCell<std::filesystem::path> folder;
    return folder;
}

}  // namespace

void start(std::filesystem::path config_folder) { cell().set(std::move(config_folder)); }

std::optional<std::filesystem::path> config_folder() { return cell().get(); }

}  // namespace morvellan_server::provider::mcp::pool
