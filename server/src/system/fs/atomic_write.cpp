#include "system/fs/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

bool is_temporary_for(std::string_view name, std::string_view target_name, std::string_view tag) {
    const std::size_t tag_size = tag.empty() ? 0 : tag.size() + 1;
    const std::size_t size = target_name.size() + 1 + tag_size + kRandomPart.size() + kTemporarySuffix.size();
    if (name.size() != size || !name.starts_with(target_name) || name[target_name.size()] != '.' ||
        !name.ends_with(kTemporarySuffix)) {
        return false;
    }
    std::string_view rest = name.substr(target_name.size() + 1);
    if (!tag.empty()) {
        if (!rest.starts_with(tag) || rest[tag.size()] != '.') return false;
        rest.remove_prefix(tag_size);
    }
    const std::string_view middle = rest.substr(0, kRandomPart.size());
    return std::all_of(middle.begin(), middle.end(), is_alnum);
}

Result<Temporary> create_temporary(const std::filesystem::path& target, std::string_view tag) {
    std::string pattern = target.native();
    pattern += '.';
    if (!tag.empty()) {
        pattern += tag;
        pattern += '.';
    }
    pattern += kRandomPart;
    pattern += kTemporarySuffix;
    // A sweep may take the file between its making and its lock; then it is made again.
    for (;;) {
        Temporary made{.fd = -1, .path = pattern};
        made.fd = ::mkostemps(made.path.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC);
        if (made.fd < 0) return os_error(errno);
        int locked = 0;
        while ((locked = ::flock(made.fd, LOCK_EX)) != 0 && errno == EINTR) {}
        struct stat info {};
        if (locked != 0 || ::fstat(made.fd, &info) != 0) {
            const int error = errno;
            ::close(made.fd);
            ::unlink(made.path.c_str());
            return os_error(error);
        }
        if (info.st_nlink > 0) return made;
        ::close(made.fd);
    }
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view target_name, std::string_view tag) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_for(entry->d_name, target_name, tag)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        // A live writer holds the lock; a killed one held it only until it died.
        const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(::dirfd(dir), entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    const std::filesystem::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return fail("No config folder");
    const std::filesystem::path folder = target.parent_path();
    MV_TRY(create_private_folders(folder));

    const Temporary made = MV_TRY(create_temporary(folder / name));
    const int fd = made.fd;
    const std::string& temporary = made.path;

    // A file that is replaced keeps its permissions (a script stays executable); a new one stays 0600.
    Status written;
    struct stat existing {};
    if (mode == FileMode::KeepExisting && ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd, existing.st_mode & 0777) != 0) {
        written = os_error(errno);
    }
    if (written) written = system::write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = os_error(errno);
    // Renamed while the lock is held, so that no sweep takes it first; once synced, the close
    // loses nothing.
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = os_error(errno);
    if (!written) ::unlink(temporary.c_str());
    ::close(fd);
    if (!written) return written;
    sync_folder(folder);
    remove_stale_temporaries(folder, name.native());
    return {};
}

Result<std::filesystem::path> write_new_file_atomic(const std::filesystem::path& folder,
                                                    const std::function<std::string(std::size_t)>& name_for,
                                                    std::string_view bytes) {
    MV_TRY(create_private_folders(folder));
    const std::string first = name_for(1);
    const Temporary made = MV_TRY(create_temporary(folder / first));
    Status written = system::write_all(made.fd, bytes);
    if (written && ::fsync(made.fd) != 0) written = os_error(errno);
    std::filesystem::path target;
    // A hard link fails on any name that is held, and takes a free one for this writer alone.
    for (std::size_t number = 1; written; ++number) {
        target = folder / (number == 1 ? first : name_for(number));
        if (::link(made.path.c_str(), target.c_str()) == 0) break;
        if (errno != EEXIST) written = os_error(errno);
    }
    ::unlink(made.path.c_str());
    ::close(made.fd);
    MV_TRY(std::move(written));
    sync_folder(folder);
    remove_stale_temporaries(folder, first);
    return target;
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
