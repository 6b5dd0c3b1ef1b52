#include "commands/support/open.h"

#include <optional>
#include <system_error>

#include "activation/activation.h"
#include "system/host/editor.h"
#include "system/process/process.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;
namespace sp = morvellan_server::system::process;

ms::Status open_path(const command_table::AppHandle& app, const std::filesystem::path& path) {
    const std::optional<std::string> token = activation::before_handoff(app);
    sp::Command open;
    open.program = "xdg-open";
    open.args = {path.string()};
    if (token) open.set_env("XDG_ACTIVATION_TOKEN", *token);
    open.stdin_stream = sp::NullStream{};
    open.stdout_stream = sp::NullStream{};
    open.stderr_stream = sp::NullStream{};
    const sp::ExitStatus status = MV_TRY_WITH(sp::run_to_exit(open), [&](ms::Error e) {
        return ms::fail("Could not open " + path.string() + ": " + e.message);
    });
    if (!status.success()) return ms::fail("Could not open " + path.string());
    return {};
}

ms::Status open_folder(const command_table::AppHandle& app, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return ms::fail("Could not create " + folder.string() + ": " + error.message());
    return open_path(app, folder);
}

ms::Status open_in_code_editor(const command_table::AppHandle& app, const std::string& folder,
                               const std::string& file) {
    (void)activation::before_handoff(app);
    return ms::system::host::open_in_editor(folder, file, std::nullopt);
}

}  // namespace morvellan::commands::support
