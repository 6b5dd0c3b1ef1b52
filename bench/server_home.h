// A real server on a fresh temporary HOME for a benchmark, removed with it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "events/server_event.h"
#include "server.h"

namespace morvellan_bench {

struct ServerHome {
    ServerHome() {
        namespace ms = morvellan_server;
        char pattern[] = "/tmp/morvellan-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        home = pattern;
        setenv("HOME", home.c_str(), 1);
        ms::ServerStartUp start_up = ms::ServerStartUp::standard();
        start_up.spawn_system_json_writer = [](const std::filesystem::path&) {};
        start_up.register_relay_handlers = [](const std::shared_ptr<ms::Server>&) {};
        folders = ms::Folders::create(home / ".config", home / ".local/share", home / ".cache");
        auto created = ms::Server::create(
            folders, home / "app", [](ms::events::AgentEventPayload) {}, start_up);
        if (!created) std::abort();
        server = *created;
    }
    ~ServerHome() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    ServerHome(const ServerHome&) = delete;
    ServerHome& operator=(const ServerHome&) = delete;

    std::filesystem::path home;
    morvellan_server::Folders folders;
    std::shared_ptr<morvellan_server::Server> server;
};

}  // namespace morvellan_bench
