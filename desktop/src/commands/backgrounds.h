// The chat background command: a picture the user picked copied into the backgrounds folder.
#pragma once

#include <filesystem>
#include <string>

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

namespace backgrounds {

// Copies the picture at `path` to "<new UUID>.<extension in small letters>" in `folder` (made with
// its parents) and answers the copy's path as text. Only the name is judged: png, jpg, jpeg, webp
// or gif, ASCII case ignored, else "{path} is not a PNG, JPEG, WebP or GIF picture" and nothing is
// made. The source must be a regular file (opened without waiting, so a FIFO is refused at once);
// "couldn't copy {path}: {cause}" otherwise.
morvellan_server::Result<std::string> check_background_image(const std::filesystem::path& folder,
                                                             const std::string& path);

}  // namespace backgrounds

morvellan_server::Status register_background_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
