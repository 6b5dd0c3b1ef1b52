#include "commands/support/reveal.h"

#include <string_view>

#include "system/process/process.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;
namespace sp = morvellan_server::system::process;

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

ms::Result<sp::ExitStatus> quietly(sp::Command command) {
    command.stdin_stream = sp::NullStream{};
    command.stdout_stream = sp::NullStream{};
    command.stderr_stream = sp::NullStream{};
    return sp::run_to_exit(command);
}

std::string exit_text(const sp::ExitStatus& status) {
    if (status.code) return "exited with code " + std::to_string(*status.code);
    return "was ended by signal " + std::to_string(status.signal.value_or(0));
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : absolute.string()) {
        if (unreserved(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri;
}

ms::Status reveal_path(const std::filesystem::path& path, const std::string& startup_id) {
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    sp::Command show;
    show.program = "dbus-send";
    show.args = {"--session",
                 "--print-reply",
                 "--reply-timeout=" + std::to_string(kShowItemsWaitMs),
                 "--dest=org.freedesktop.FileManager1",
                 "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1.ShowItems",
                 "array:string:" + file_uri(absolute),
                 "string:" + startup_id};
    if (auto shown = quietly(show); shown && shown->success()) return {};

    const std::filesystem::path folder = absolute.parent_path();
    sp::Command open;
    open.program = "xdg-open";
    open.args = {folder.string()};
    const sp::ExitStatus opened = MV_TRY_WITH(
        quietly(open), [&](ms::Error e) { return ms::fail("Could not open " + folder.string() + ": " + e.message); });
    if (!opened.success()) return ms::fail("Could not open " + folder.string() + ": xdg-open " + exit_text(opened));
    return {};
}

}  // namespace morvellan::commands::support
