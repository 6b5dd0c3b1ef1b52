#include "commands/chats.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/support/command_file.h"
#include "threads/ops.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"
#include "types/chat_background.h"
#include "types/new_thread.h"
#include "types/thread.h"

namespace morvellan::commands {

namespace ops = morvellan_server::threads::ops;

namespace {

auto server() { return state<ms::Server>("server"); }

}  // namespace

ms::Status register_chat_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("list_threads", handler(server(), [](ServerRef s) { return ops::list_threads(*s); })));
    MV_TRY(table.set_body("create_thread", handler(server(), arg<ms::types::NewThread>("request"),
                                                   [](ServerRef s, const ms::types::NewThread& request) {
                                                       return ops::create_thread(*s, request);
                                                   })));
    MV_TRY(table.set_body("get_thread", handler(server(), arg<Text>("id"),
                                                [](ServerRef s, const Text& id) { return ops::get_thread(*s, id); })));
    MV_TRY(table.set_body("rename_thread", handler(server(), arg<Text>("id"), arg<Text>("title"),
                                                   [](ServerRef s, const Text& id, const Text& title) {
                                                       return ops::rename_thread(*s, id, title);
                                                   })));
    MV_TRY(table.set_body("delete_thread", handler(server(), arg<Text>("id"),
                                                   [](ServerRef s, const Text& id) { ops::delete_thread(*s, id); })));
    MV_TRY(table.set_body("clear_thread", handler(server(), arg<Text>("id"), [](ServerRef s, const Text& id) {
                              return ops::clear_thread(*s, id);
                          })));
    MV_TRY(table.set_body("fork_thread", handler(server(), arg<Text>("threadId"), arg<Text>("messageId"),
                                                 [](ServerRef s, const Text& thread, const Text& message) {
                                                     return ops::fork_thread(*s, thread, message);
                                                 })));
    MV_TRY(table.set_body("reorder_threads",
                          handler(server(), arg<std::vector<Text>>("ids"), arg<OptionalText>("folderId"),
                                  [](ServerRef s, const std::vector<Text>& ids, const OptionalText& folder) {
                                      return ops::reorder_threads(*s, ids, folder);
                                  })));
    MV_TRY(table.set_body(
        "set_thread_model",
        handler(server(), arg<Text>("id"), arg<ms::types::AgentKind>("agent"), arg<OptionalText>("model"),
                [](ServerRef s, const Text& id, ms::types::AgentKind agent, OptionalText model) {
                    return ops::set_thread_model(*s, id, agent, std::move(model));
                })));
    MV_TRY(table.set_body("set_thread_effort", handler(server(), arg<Text>("id"), arg<OptionalText>("effort"),
                                                       [](ServerRef s, const Text& id, OptionalText effort) {
                                                           return ops::set_thread_effort(*s, id, std::move(effort));
                                                       })));
    MV_TRY(table.set_body("set_thread_compact_window",
                          handler(server(), arg<Text>("id"), arg<std::optional<std::uint64_t>>("window"),
                                  [](ServerRef s, const Text& id, std::optional<std::uint64_t> window) {
                                      return ops::set_thread_compact_window(*s, id, window);
                                  })));
    MV_TRY(table.set_body("set_thread_pinned", handler(server(), arg<Text>("id"), arg<bool>("pinned"),
                                                       [](ServerRef s, const Text& id, bool pinned) {
                                                           return ops::set_thread_pinned(*s, id, pinned);
                                                       })));
    MV_TRY(table.set_body("set_thread_favorite", handler(server(), arg<Text>("id"), arg<bool>("favorite"),
                                                         [](ServerRef s, const Text& id, bool favorite) {
                                                             return ops::set_thread_favorite(*s, id, favorite);
                                                         })));
    MV_TRY(table.set_body("set_thread_archived", handler(server(), arg<Text>("id"), arg<bool>("archived"),
                                                         [](ServerRef s, const Text& id, bool archived) {
                                                             return ops::set_thread_archived(*s, id, archived);
                                                         })));
    MV_TRY(table.set_body("set_thread_plan_mode",
                          handler(server(), arg<Text>("id"), arg<bool>("on"), [](ServerRef s, const Text& id, bool on) {
                              return ops::set_thread_plan_mode(*s, id, on);
                          })));
    MV_TRY(
        table.set_body("set_thread_access_mode", handler(server(), arg<Text>("id"), arg<ms::types::AccessMode>("mode"),
                                                         [](ServerRef s, const Text& id, ms::types::AccessMode mode) {
                                                             return ops::set_thread_access_mode(*s, id, mode);
                                                         })));
    MV_TRY(
        table.set_body("set_thread_background",
                       handler(server(), arg<Text>("id"), arg<std::optional<ms::types::ChatBackground>>("background"),
                               [](ServerRef s, const Text& id, std::optional<ms::types::ChatBackground> background) {
                                   return ops::set_thread_background(*s, id, std::move(background));
                               })));
    MV_TRY(table.set_body("get_last_thread", handler(server(), [](ServerRef s) { return ops::get_last_thread(*s); })));
    return table.set_body("set_last_thread", handler(server(), arg<Text>("id"), [](ServerRef s, const Text& id) {
                              return ops::set_last_thread(*s, id);
                          }));
}

}  // namespace morvellan::commands
