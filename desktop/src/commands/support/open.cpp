#include "commands/support/open.h"

#include <memory>
#include <optional>
#include <system_error>

#include "activation/activation.h"
#include "commands/support/blocking.h"
#include "commands/support/opener.h"
#include "system/host/editor.h"
#include "system/os_error.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;

ms::Status open_path(const command_table::AppHandle& app, const std::filesystem::path& path) {
    const std::optional<std::string> token = activation::before_handoff(app);
    const std::shared_ptr<Opener> service = MV_TRY(opener(app));
    return service->open_path(path, token);
}

ms::Status open_folder(const command_table::AppHandle& app, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return ms::fail("Could not create " + folder.string() + ": " + ms::system::os_error_text(error.value()));
    return open_path(app, folder);
}

ms::Status open_in_code_editor(const command_table::AppHandle& app, const std::string& folder,
                               const std::string& file) {
    (void)activation::before_handoff(app);
    return run_blocking([&] { return ms::system::host::open_in_editor(folder, file, std::nullopt); });
}

}  // namespace morvellan::commands::support
