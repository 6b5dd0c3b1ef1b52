// The opener service, managed state: GIO's default handler for a path or a link, and the file
// manager for showing a path selected.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "command_table/state.h"
#include "result.h"

namespace morvellan::commands::support {

class Opener {
public:
    // Hands `uri` unchanged to the default handler of its scheme (for a file URI, of the file's
    // type); XDG_ACTIVATION_TOKEN is set for the started program when a token is given. Fails with
    // GIO's text. Does not wait for the program.
    morvellan_server::Status open_uri(const std::string& uri, const std::optional<std::string>& token) const;

    // The path as the file URI of its bytes, so a name that is not UTF-8 opens that very file.
    morvellan_server::Status open_path(const std::filesystem::path& path,
                                       const std::optional<std::string>& token) const;

    // reveal_path: the file manager shows the path selected, else its folder is opened.
    morvellan_server::Status reveal(const std::filesystem::path& path, const std::optional<std::string>& token) const;
};

// The registered opener; "The opener service is not running" when the shell registered none.
morvellan_server::Result<std::shared_ptr<Opener>> opener(const command_table::AppHandle& app);

}  // namespace morvellan::commands::support
