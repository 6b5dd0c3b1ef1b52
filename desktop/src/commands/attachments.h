// The attachment and clipboard commands: pasted text and images saved as attachment files, a
// path the page was handed described as one, the clipboard's image and files read, and the two
// clipboard commands that do nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/reader.h"
#include "command_table/table.h"
#include "result.h"
#include "types/attachment.h"

namespace morvellan::commands {

namespace attachments {

// The shared image writer: `bytes` as "<new UUID>.<ext>" in `pasted` (made with its parents), for
// image/png, image/jpeg (jpg), image/webp and image/gif exactly; "Can't attach a {type} image"
// before anything is touched for any other type. The name is the last component of the trimmed
// `name`, else "Pasted image.<ext>".
morvellan_server::Result<morvellan_server::types::Attachment> save_image_attachment(
    const std::filesystem::path& pasted, std::string_view mime_type, std::string_view bytes,
    const std::optional<std::string>& name);

// `data` decoded from canonical base64 ("Pasted image is not valid base64: …", whatever the type),
// then the writer.
morvellan_server::Result<morvellan_server::types::Attachment> save_pasted_image_data(
    const std::filesystem::path& pasted, std::string_view mime_type, std::string_view data,
    const std::optional<std::string>& name);

// The clipboard's pixels as a PNG attachment; none when the pixels do not make a picture or the
// encoder fails, else the writer's outcome.
std::optional<morvellan_server::Result<morvellan_server::types::Attachment>> save_clipboard_image(
    const std::filesystem::path& pasted, const clipboard::Image& image);

}  // namespace attachments

morvellan_server::Status register_attachment_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
