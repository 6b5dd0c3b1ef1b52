#include "settings/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logging/log.h"
#include "system/fs/atomic_write.h"
#include "utf8/utf8.h"

namespace morvellan_server::settings {

namespace {
constexpr std::string_view kLogTarget = "morvellan_server::settings";
}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

void keep_unparsable(const std::filesystem::path& path, std::string_view bytes, std::string_view parse_error) {
    std::filesystem::path copy = path;
    copy += ".bad";
    const bool kept = system::fs::write_file_atomic(copy, bytes).ok();
    std::string message = utf8::lossy(path.native());
    message += " is not valid JSON (";
    message += parse_error;
    message += ")";
    if (kept) message += "; a copy was kept beside it as .bad";
    logging::warn(kLogTarget, message);
}

}  // namespace morvellan_server::settings
