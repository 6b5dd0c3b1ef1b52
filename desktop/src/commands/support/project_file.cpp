#include "commands/support/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/os_error.h"
#include "system/process/fd.h"
#include "utf8/utf8.h"
#include "workspace/git.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;
namespace fs = std::filesystem;

ms::Result<std::string> read_text_file(const fs::path& project, std::string_view path) {
    const fs::path resolved = MV_TRY(ms::workspace::git::resolve_inside_root(project, path));
    // The resolved path holds no link; one swapped in since fails the open rather than leading on.
    int raw = -1;
    do {
        raw = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return ms::system::os_error(errno);
    const ms::system::process::Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ms::fail(std::string(path) + " is not a file");

    std::string bytes;
    bytes.resize(kLargestText + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ms::system::os_error(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.size() > kLargestText) return ms::fail("File is larger than 2 MB");
    if (bytes.find('\0') != std::string::npos) return ms::fail("Binary file");
    return ms::utf8::lossy(bytes);
}

std::vector<std::string> missing_paths(const fs::path& project, const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    for (const std::string& path : paths) {
        struct stat info {};
        if (::lstat((project / path).c_str(), &info) != 0) missing.push_back(path);
    }
    return missing;
}

}  // namespace morvellan::commands::support
