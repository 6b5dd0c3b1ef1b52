#include "provider/mcp/relay/relay_info.h"

#include <mutex>

namespace morvellan_server::provider::mcp::relay {
namespace {

std::mutex& info_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<RelayInfo>& info_cell() {
    static std::optional<RelayInfo> info;
    return info;
}

}  // namespace

std::optional<RelayInfo> relay_info() {
    std::lock_guard lock(info_mutex());
    return info_cell();
}

void set_relay_info(std::optional<RelayInfo> info) {
    std::lock_guard lock(info_mutex());
    info_cell() = std::move(info);
}

}  // namespace morvellan_server::provider::mcp::relay
