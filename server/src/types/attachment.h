// A file, folder or image that the user attaches to a message.
#pragma once

#include <cstdint>
#include <string>

#include "json/declare.h"

namespace morvellan_server::types {

enum class AttachmentKind : std::uint8_t { Image, File, Folder };
MV_JSON_ENUM(AttachmentKind);

struct Attachment {
    AttachmentKind kind = AttachmentKind::File;
    // For pasted content, the file the program wrote it to.
    std::string path;
    std::string name;
    bool operator==(const Attachment&) const = default;
};
MV_JSON_RECORD(Attachment);

}  // namespace morvellan_server::types
