#include "commands/terminals.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "command_table/path_text.h"
#include "commands/support/command_file.h"
#include "json/codec.h"
#include "persistence/store/store.h"
#include "terminal/launch/launch.h"
#include "terminal/session/session.h"

namespace morvellan::commands {

namespace session = morvellan_server::terminal::session;
using command_table::calling_view;
using OptionalPath = std::optional<command_table::PathText>;

namespace {

auto server() { return state<ms::Server>("server"); }

OptionalText text_of(const OptionalPath& path) { return path ? OptionalText(path->text) : std::nullopt; }

}  // namespace

session::FrameSink frame_sink(command_table::Channel channel) {
    return [channel = std::move(channel)](const session::TerminalFrame& frame,
                                          session::FrameWritten written) -> std::optional<std::size_t> {
        std::string json = ms::json::to_text(frame);
        const std::size_t bytes = json.size();
        if (!channel.send(std::move(json), std::move(written))) return std::nullopt;
        return bytes;
    };
}

ms::Status register_terminal_commands(command_table::CommandTable& table) {
    // A task: the table has moved the call onto the blocking pool, where the pty opens.
    MV_TRY(table.set_body(
        "terminal_spawn",
        handler(server(), calling_view(), arg<OptionalPath>("cwd"), arg<OptionalPath>("shell"),
                arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"), arg<command_table::Channel>("onFrame"),
                [](ServerRef s, const command_table::View& view, const OptionalPath& cwd, const OptionalPath& shell,
                   std::uint16_t cols, std::uint16_t rows,
                   command_table::Channel channel) -> ms::Result<session::TerminalAttachment> {
                    auto plan = MV_TRY(
                        ms::terminal::launch::launch_plan(s->store->read_settings(), text_of(cwd), text_of(shell)));
                    return session::start_session(s->terminals, std::move(plan), cols, rows, view.window_label,
                                                  frame_sink(std::move(channel)));
                })));
    MV_TRY(table.set_body("terminal_shells", handler([] { return ms::terminal::launch::available_shells(); })));
    MV_TRY(table.set_body(
        "terminal_attach",
        handler(server(), calling_view(), arg<std::uint32_t>("id"), arg<command_table::Channel>("onFrame"),
                [](ServerRef s, const command_table::View& view, std::uint32_t id, command_table::Channel channel) {
                    return session::attach(s->terminals, id, view.window_label, frame_sink(std::move(channel)));
                })));
    MV_TRY(
        table.set_body("terminal_detach", handler(server(), arg<std::uint32_t>("id"), arg<std::uint32_t>("attachment"),
                                                  [](ServerRef s, std::uint32_t id, std::uint32_t attachment) {
                                                      session::detach(s->terminals, id, attachment);
                                                  })));
    MV_TRY(table.set_body(
        "terminal_write",
        handler(server(), arg<std::uint32_t>("id"), arg<std::uint32_t>("attachment"), arg<std::string>("data"),
                [](ServerRef s, std::uint32_t id, std::uint32_t attachment, const std::string& data) {
                    return session::write_input(s->terminals, id, attachment, data);
                })));
    MV_TRY(table.set_body(
        "terminal_resize",
        handler(server(), arg<std::uint32_t>("id"), arg<std::uint32_t>("attachment"), arg<std::uint16_t>("cols"),
                arg<std::uint16_t>("rows"),
                [](ServerRef s, std::uint32_t id, std::uint32_t attachment, std::uint16_t cols, std::uint16_t rows) {
                    return session::resize(s->terminals, id, attachment, cols, rows);
                })));
    MV_TRY(table.set_body("terminal_list",
                          handler(server(), [](ServerRef s) { return session::list_sessions(s->terminals); })));
    // A task: ending a process tree may take its grace time.
    return table.set_body("terminal_close",
                          handler(server(), arg<std::uint32_t>("id"), [](ServerRef s, std::uint32_t id) {
                              return session::close_session(s->terminals, id);
                          }));
}

}  // namespace morvellan::commands
