#include "provider/mcp/pool/pool.h"

#include <utility>

#include "provider/mcp/config/files.h"

namespace morvellan_server::provider::mcp::pool {

void start(std::filesystem::path config_folder) { config::set_config_folder(std::move(config_folder)); }

}  // namespace morvellan_server::provider::mcp::pool
