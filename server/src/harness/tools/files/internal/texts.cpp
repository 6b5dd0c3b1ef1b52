#include "harness/tools/files/internal/texts.h"

#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::files::internal {

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::string path_failure(const std::filesystem::path& path, std::string_view message) {
    std::string text = path_text(path);
    text += ": ";
    text += message;
    return text;
}

std::string os_failure(const std::filesystem::path& path, int error_number) {
    return path_failure(path, system::os_error_text(error_number));
}

std::string not_regular(const std::filesystem::path& path) { return path_text(path) + " is not a regular file"; }

}  // namespace morvellan_server::harness::tools::files::internal
