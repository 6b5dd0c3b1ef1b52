#include "system/fs/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "system/fs/folders.h"
#include "system/os_error.h"
#include "system/write_all.h"

namespace morvellan_server::system::fs {
namespace {

constexpr std::string_view kRandomPart = "XXXXXX";
constexpr std::string_view kTemporarySuffix = ".tmp";

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Makes the rename itself durable; a folder that cannot be synced changes nothing for readers.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void remove_stale_temporaries(const std::filesystem::path& folder, const std::string& target_name) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_for(entry->d_name, target_name)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace

bool is_temporary_for(std::string_view name, std::string_view target_name) {
    const std::size_t size = target_name.size() + 1 + kRandomPart.size() + kTemporarySuffix.size();
    if (name.size() != size || !name.starts_with(target_name) || name[target_name.size()] != '.' ||
        !name.ends_with(kTemporarySuffix)) {
        return false;
    }
    const std::string_view middle = name.substr(target_name.size() + 1, kRandomPart.size());
    for (char c : middle) {
        if (!is_alnum(c)) return false;
    }
    return true;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    const std::filesystem::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return fail("No config folder");
    const std::filesystem::path folder = target.parent_path();
    MV_TRY(create_private_folders(folder));

    std::string temporary = (folder / name).string();
    temporary += '.';
    temporary += kRandomPart;
    temporary += kTemporarySuffix;
    // A new file of its own (O_EXCL, mode 0600) with a random name.
    const int fd = ::mkostemps(temporary.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC);
    if (fd < 0) return os_error(errno);

    // A file that is replaced keeps its permissions (a script stays executable); a new one stays 0600.
    Status written;
    struct stat existing {};
    if (mode == FileMode::KeepExisting && ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd, existing.st_mode & 0777) != 0) {
        written = os_error(errno);
    }
    if (written) written = system::write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = os_error(errno);
    if (::close(fd) != 0 && written) written = os_error(errno);
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = os_error(errno);
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    sync_folder(folder);
    remove_stale_temporaries(folder, name.string());
    return {};
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // Not a stream: reading a folder through one throws.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (got < 0) return std::nullopt;
    return text;
}

Result<bool> write_file_if_changed(const std::filesystem::path& target, std::string_view bytes) {
    if (auto old = read_whole_file(target); old && *old == bytes) return false;
    MV_TRY(write_file_atomic(target, bytes));
    return true;
}

}  // namespace morvellan_server::system::fs
