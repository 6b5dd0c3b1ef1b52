#include "provider/mcp/relay/relay_info.h"

#include <atomic>
#include <mutex>

#include "folders.h"
#include "json/writer.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

// Never destroyed: the relay thread outlives static destruction at the process's exit.
std::mutex& info_mutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::optional<RelayInfo>& info_cell() {
    static auto* const info = new std::optional<RelayInfo>;
    return *info;
}

std::atomic<bool>& running_flag() {
    static std::atomic<bool> running{false};
    return running;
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

bool relay_running() { return running_flag().load(); }

void set_relay_running(bool running) { running_flag().store(running); }

std::filesystem::path relay_file_path() { return folders().state / "mcp-relay.json"; }

std::string relay_file_text(const RelayInfo& info) {
    std::string text = "{\"port\":" + std::to_string(info.port) + ",\"token\":";
    json::append_quoted(text, info.token);
    text += '}';
    return text;
}

}  // namespace morvellan_server::provider::mcp::relay
