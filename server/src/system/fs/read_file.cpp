#include "system/fs/read_file.h"

#include "system/fs/atomic_write.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::fs {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (text && !utf8::is_valid(*text)) return std::nullopt;
    return text;
}

}  // namespace morvellan_server::system::fs
