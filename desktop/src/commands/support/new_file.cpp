#include "commands/support/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "system/os_error.h"
#include "system/uuid.h"
#include "system/write_all.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;

namespace {

ms::Result<int> create_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return ms::system::os_error(errno);
    return fd;
}

ms::Status close_checked(int fd, ms::Status written) {
    const int closed = ::close(fd);
    const int error = errno;
    MV_TRY(std::move(written));
    if (closed != 0) return ms::system::os_error(error);
    return {};
}

}  // namespace

ms::Status make_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return ms::fail(ms::system::os_error_text(error.value()));
    return {};
}

std::filesystem::path new_file_name(const std::filesystem::path& folder, std::string_view extension) {
    return folder / (ms::system::new_uuid() + "." + std::string(extension));
}

ms::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = MV_TRY(create_exclusive(path));
    return close_checked(fd, ms::system::write_all(fd, bytes));
}

ms::Status copy_into_new_file(int source, const std::filesystem::path& path) {
    const int fd = MV_TRY(create_exclusive(path));
    const auto copy = [&]() -> ms::Status {
        std::array<char, 1 << 16> buffer{};
        for (;;) {
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return ms::system::os_error(errno);
            if (got == 0) return {};
            MV_TRY(ms::system::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
        }
    };
    return close_checked(fd, copy());
}

}  // namespace morvellan::commands::support
