#include "commands/projects.h"

#include <memory>
#include <string>
#include <vector>

#include "command_table/path_text.h"
#include "commands/support/command_file.h"
#include "threads/ops.h"
#include "types/project.h"

namespace morvellan::commands {

namespace ops = morvellan_server::threads::ops;
using command_table::PathText;

namespace {

auto server() { return state<ms::Server>("server"); }

}  // namespace

ms::Status register_project_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("list_files", handler(server(), arg<Text>("projectId"),
                                                [](ServerRef s, const Text& id) { return ops::list_files(*s, id); })));
    MV_TRY(table.set_body("add_project",
                          handler(server(), arg<PathText>("path"),
                                  [](ServerRef s, const PathText& path) { return ops::add_project(*s, path.text); })));
    MV_TRY(table.set_body("create_project", handler(server(), arg<PathText>("parent"), arg<Text>("name"),
                                                    [](ServerRef s, const PathText& parent, const Text& name) {
                                                        return ops::create_project(*s, parent.text, name);
                                                    })));
    MV_TRY(table.set_body("remove_project", handler(server(), arg<Text>("id"), [](ServerRef s, const Text& id) {
                              return ops::remove_project(*s, id);
                          })));
    MV_TRY(table.set_body("rename_project", handler(server(), arg<Text>("id"), arg<Text>("name"),
                                                    [](ServerRef s, const Text& id, const Text& name) {
                                                        return ops::rename_project(*s, id, name);
                                                    })));
    MV_TRY(table.set_body("relocate_project", handler(server(), arg<Text>("id"), arg<PathText>("path"),
                                                      [](ServerRef s, const Text& id, const PathText& path) {
                                                          return ops::relocate_project(*s, id, path.text);
                                                      })));
    MV_TRY(table.set_body("list_folders", handler(server(), [](ServerRef s) { return ops::list_folders(*s); })));
    MV_TRY(table.set_body("create_folder", handler(server(), arg<Text>("projectId"), arg<Text>("name"),
                                                   [](ServerRef s, const Text& project, const Text& name) {
                                                       return ops::create_folder(*s, project, name);
                                                   })));
    MV_TRY(table.set_body("remove_folder", handler(server(), arg<Text>("id"), [](ServerRef s, const Text& id) {
                              return ops::remove_folder(*s, id);
                          })));
    MV_TRY(table.set_body("rename_folder", handler(server(), arg<Text>("id"), arg<Text>("name"),
                                                   [](ServerRef s, const Text& id, const Text& name) {
                                                       return ops::rename_folder(*s, id, name);
                                                   })));
    MV_TRY(table.set_body("get_collapsed", handler(server(), [](ServerRef s) { return ops::get_collapsed(*s); })));
    return table.set_body("set_collapsed", handler(server(), arg<std::vector<Text>>("ids"),
                                                   [](ServerRef s, const std::vector<Text>& ids) {
                                                       return ops::set_collapsed(*s, ids);
                                                   }));
}

}  // namespace morvellan::commands
