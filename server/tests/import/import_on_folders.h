// An import run through a server built on the default folders (the ones a shell started next with
// the same environment uses), for tests that hand what they imported to a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "folders.h"
#include "import/run.h"
#include "result.h"
#include "server.h"

namespace morvellan_test {

inline morvellan_server::Result<std::uint32_t> import_on_default_folders(
    const std::vector<morvellan_server::types::ImportSource>& sources) {
    namespace ms = morvellan_server;
    ms::ServerStartUp start_up = ms::ServerStartUp::standard();
    start_up.spawn = [](const char*, std::function<void()>) {};
    start_up.probe_scopes = [] {};
    start_up.spawn_system_json_writer = [](const std::filesystem::path&) {};
    auto server = MV_TRY(ms::Server::create(
        ms::default_folders(), ms::app_local_data_dir(), [](ms::events::AgentEventPayload) {}, start_up));
    return ms::import::run_import({*server->store, server->chats_dir}, sources);
}

}  // namespace morvellan_test
