// The names a person gives chats, projects and folders.
#include <string>

#include "threads/ops.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::threads::ops {

Result<std::string> user_name(std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    if (trimmed.empty()) return fail("Name can't be empty");
    return std::string(trimmed.substr(0, utf8::char_offset(trimmed, kMaxNameChars)));
}

}  // namespace morvellan_server::threads::ops
