// Attachments for dropped, chosen or pasted paths, and the recognised image types.
#pragma once

#include <optional>
#include <string_view>

#include "result.h"
#include "types/attachment.h"

namespace morvellan_server::system::fs {

// The MIME type for the extension after the last "." of the text (ASCII case ignored): png, jpg,
// jpeg, gif and webp; nothing for any other text.
std::optional<std::string_view> image_mime_type(std::string_view name);

// A folder, an image or a file, by what the path is (links followed) and its extension; the path
// is kept exactly as given. Fails with the path, ": " and the system's error text.
Result<types::Attachment> attachment_for_path(std::string_view path);

}  // namespace morvellan_server::system::fs
