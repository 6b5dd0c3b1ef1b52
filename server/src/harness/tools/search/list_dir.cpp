// list_dir: one folder's entries, sorted, without ignore rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "harness/tools/describe/display_path.h"
#include "harness/tools/search.h"
#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::search {
namespace {

constexpr std::size_t kMaxEntries = 500;

}  // namespace

Result<std::string> list_dir(const std::filesystem::path& path, const std::filesystem::path& root) {
    // O_DIRECTORY refuses a FIFO or a device at once, without opening it for reading.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return fail(utf8::lossy(path.string()) + ": " + system::os_error_text(error));
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            folder = S_ISDIR(info.st_mode);
        }
        std::string text = utf8::lossy(name);
        if (folder) text += '/';
        entries.push_back(std::move(text));
    }
    ::closedir(dir);
    // Byte order: std::string compares its chars as unsigned.
    std::sort(entries.begin(), entries.end());
    std::string out = describe::display_path(path, root) + ":\n";
    const std::size_t shown = std::min(entries.size(), kMaxEntries);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += '\n';
        out += entries[i];
    }
    if (entries.size() > kMaxEntries) out += "\n(" + std::to_string(entries.size()) + " entries in all)";
    return out;
}

}  // namespace morvellan_server::harness::tools::search
