#include "commands/skills.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_table/handler.h"
#include "command_table/page.h"
#include "command_table/path_text.h"
#include "commands/support/open.h"
#include "commands/support/open_listed.h"
#include "commands/support/skills_watch.h"
#include "plugins/loader.h"
#include "server.h"
#include "skills/listing.h"
#include "skills/skills.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::arg;
using command_table::handler;
using command_table::state;
using ServerPtr = std::shared_ptr<ms::Server>;
using AppRef = const command_table::AppHandle&;

namespace {

auto server() { return state<ms::Server>("server"); }

// Only a file the listing reports, disabled or not: the path comes from the page, and an editor
// opens anything.
ms::Status open_skill(AppRef app, const ms::Server& server, const std::string& path) {
    constexpr std::string_view kNotASkill = "That is not a skill";
    const std::vector<ms::skills::Skill> skills = ms::skills::load_skills(server.store->read_settings());
    const bool listed =
        std::any_of(skills.begin(), skills.end(), [&](const ms::skills::Skill& skill) { return skill.path == path; });
    if (!listed) return ms::fail(std::string(kNotASkill));
    return support::open_listed_file(app, path, kNotASkill);
}

ms::Result<ms::skills::SkillsListing> watch_skills(ms::Server& server, command_table::Channel channel) {
    ms::skills::SkillsListing listing = support::skills_listing(server);
    MV_TRY(support::start_skills_watch(server, listing.dir, std::move(channel)));
    return listing;
}

}  // namespace

ms::Status register_skill_commands(command_table::CommandTable& table) {
    // A copy of the settings, so that no lock is held while the folders are read.
    MV_TRY(table.set_body("list_plugins", handler(server(), [](const ServerPtr& s) {
                              return ms::plugins::load_plugins(s->store->read_settings());
                          })));
    MV_TRY(table.set_body("list_skills",
                          handler(server(), [](const ServerPtr& s) { return support::skills_listing(*s); })));
    MV_TRY(table.set_body("watch_skills", handler(server(), arg<command_table::Channel>("onChange"),
                                                  [](const ServerPtr& s, command_table::Channel channel) {
                                                      return watch_skills(*s, std::move(channel));
                                                  })));
    MV_TRY(table.set_body("unwatch_skills", handler(server(), [](const ServerPtr& s) { s->unwatch_skills(); })));
    MV_TRY(
        table.set_body("open_skill", handler(command_table::app(), server(), arg<command_table::PathText>("path"),
                                             [](AppRef app, const ServerPtr& s, const command_table::PathText& path) {
                                                 return open_skill(app, *s, path.text);
                                             })));
    MV_TRY(table.set_body("open_skills_folder",
                          handler(command_table::app(), server(), [](AppRef app, const ServerPtr& s) {
                              return support::open_folder(app, ms::skills::skills_dir(s->store->read_settings()));
                          })));
    return table.set_body("open_plugins_folder",
                          handler(command_table::app(), server(), [](AppRef app, const ServerPtr& s) {
                              return support::open_folder(app, ms::plugins::plugins_dir(s->store->read_settings()));
                          }));
}

}  // namespace morvellan::commands
