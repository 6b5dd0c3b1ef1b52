#include "commands/logs.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activation/activation.h"
#include "command_table/handler.h"
#include "command_table/path_text.h"
#include "commands/support/open.h"
#include "commands/support/reveal.h"
#include "folders.h"
#include "json/value.h"
#include "logging/files/logs.h"
#include "logging/files/sink.h"
#include "logging/level.h"
#include "logging/report/report.h"
#include "logging/system/system.h"
#include "server.h"
#include "settings/settings.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace files = morvellan_server::logging::files;
using command_table::app;
using command_table::AppHandle;
using command_table::arg;
using command_table::handler;
using command_table::state;

ms::Status register_log_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("log_channels", handler([] { return files::log_channels(); })));
    // The page's own lines; the sink and the chat log each decide by their level what is written.
    MV_TRY(table.set_body(
        "log_renderer", handler(arg<ms::logging::LogLevel>("level"), arg<std::string>("message"),
                                arg<std::optional<std::string>>("threadId"),
                                [](ms::logging::LogLevel level, std::string message, std::optional<std::string> chat) {
                                    files::LogContext context;
                                    context.chat_id = std::move(chat);
                                    files::window_sink().log(level, "", context, files::text_body(std::move(message)));
                                })));
    // Tasks: the table has moved the whole call onto the blocking pool already.
    MV_TRY(table.set_body("read_log", handler(arg<command_table::PathText>("channel"), arg<std::uint64_t>("offset"),
                                              [](const command_table::PathText& channel, std::uint64_t offset) {
                                                  return files::read_log(channel.text, offset);
                                              })));
    // Made again when it was deleted, then opened.
    MV_TRY(table.set_body("open_logs_folder", handler(app(), [](const AppHandle& handle) {
                              return support::open_folder(handle, ms::folders().logs);
                          })));
    // The report is written first; nothing is revealed when it could not be.
    MV_TRY(table.set_body("open_thread_logs",
                          handler(app(), state<ms::Server>("server"), arg<std::string>("threadId"),
                                  [](const AppHandle& handle, const std::shared_ptr<ms::Server>& server,
                                     const std::string& id) -> ms::Status {
                                      const std::filesystem::path path =
                                          MV_TRY(ms::logging::report::chat_report(*server->store, id));
                                      (void)activation::before_handoff(handle);
                                      return support::reveal_path(path);
                                  })));
    return table.set_body(
        "export_logs",
        handler(state<ms::Server>("server"), arg<command_table::PathText>("path"),
                [](const std::shared_ptr<ms::Server>& server, const command_table::PathText& path) -> ms::Status {
                    ms::json::Value host = ms::logging::system::host_info();
                    host["settings"] = ms::settings::to_value(server->store->read_settings());
                    return files::write_logs_archive(path.text, host);
                }));
}

}  // namespace morvellan::commands
