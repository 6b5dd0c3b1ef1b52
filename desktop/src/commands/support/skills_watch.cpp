#include "commands/support/skills_watch.h"

#include <memory>
#include <utility>

#include "agents/watch.h"
#include "server.h"
#include "skills/skills.h"
#include "utf8/utf8.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;

ms::skills::SkillsListing skills_listing(const ms::Server& server) {
    std::string dir = ms::utf8::lossy(ms::skills::skills_dir(server.store->read_settings()).string());
    return {std::move(dir), ms::skills::load_skills(server.store->read_settings())};
}

ms::Status start_skills_watch(ms::Server& server, std::string dir, command_table::Channel channel) {
    std::lock_guard guard(server.skills_watch.lock);
    server.skills_watch.value.reset();
    std::weak_ptr<ms::Server> weak = server.weak_from_this();
    const std::filesystem::path folder = ms::skills::skills_dir(server.store->read_settings());
    std::shared_ptr<ms::agents::FolderWatch> watch = MV_TRY(ms::agents::watch_folder_bursts(
        folder, [weak = std::move(weak), dir = std::move(dir), channel = std::move(channel)] {
            const std::shared_ptr<ms::Server> held = weak.lock();
            if (!held) return;
            const ms::skills::SkillsListing listing{dir, ms::skills::load_skills(held->store->read_settings())};
            (void)channel.send(ms::skills::skills_listing_json(listing));
        }));
    server.skills_watch.value = ms::SkillsWatch{std::move(watch)};
    return {};
}

}  // namespace morvellan::commands::support
