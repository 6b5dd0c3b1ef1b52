#include "commands/support/open_listed.h"

#include <filesystem>

#include "commands/support/open.h"
#include "utf8/utf8.h"

namespace morvellan::commands::support {

morvellan_server::Status open_listed_file(const command_table::AppHandle& app, const std::string& path,
                                          std::string_view refusal) {
    const std::filesystem::path file(path);
    if (!file.has_parent_path() || !file.has_filename()) return morvellan_server::fail(std::string(refusal));
    return open_in_code_editor(app, morvellan_server::utf8::lossy(file.parent_path().string()),
                               morvellan_server::utf8::lossy(file.filename().string()));
}

}  // namespace morvellan::commands::support
