#include "skills/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "skills/skills.h"
#include "system/fs/read_file.h"
#include "system/os_error.h"
#include "system/uuid.h"
#include "system/write_all.h"
#include "utf8/utf8.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;

constexpr ::mode_t kKeptBits = 0777;

Error fs_error(const std::error_code& ec, const fs::path& path) {
    return fail(ec.message() + ": " + utf8::lossy(path.string()));
}

bool inside(const fs::path& real, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return r == root.end();
}

// What a source entry is copied as once its links are resolved; none when it is skipped.
enum class Kind { Folder, File };

struct Copy {
    fs::path root;                 // the source's real folder
    std::vector<fs::path> active;  // real folders being copied, the root first
};

void skip(const fs::path& path, std::string_view why) {
    logging::warn(kLogTarget, "skipped " + utf8::lossy(path.string()) + " in a skill copy: " + std::string(why));
}

std::optional<Kind> kind_of(const Copy& copy, const fs::path& path, fs::path& real) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec) return std::nullopt;
    real = path;
    if (fs::is_symlink(own)) {
        real = fs::canonical(path, ec);
        if (ec || !inside(real, copy.root)) {
            skip(path, "a link that leads out of the skill's folder");
            return std::nullopt;
        }
    }
    const fs::file_status status = fs::status(real, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) {
        if (std::find(copy.active.begin(), copy.active.end(), fs::canonical(real, ec)) != copy.active.end()) {
            skip(path, "a link to a folder being copied");
            return std::nullopt;
        }
        return Kind::Folder;
    }
    if (fs::is_regular_file(status)) return Kind::File;
    skip(path, "not a regular file or a folder");
    return std::nullopt;
}

// True when the open file and the target (a regular file, not followed through a link) hold
// the same bytes.
bool same_bytes(const system::fs::RegularFile& source, const fs::path& target) {
    auto other = system::fs::open_regular_file(target, system::fs::Links::Refuse);
    if (!other || other->size() != source.size()) return false;
    std::array<char, 65536> a{};
    std::array<char, 65536> b{};
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(source.descriptor(), a.data(), a.size(), at);
        if (got < 0) return false;
        if (got == 0) return ::pread(other->descriptor(), b.data(), 1, at) == 0;
        ssize_t filled = 0;
        while (filled < got) {
            const ssize_t more = ::pread(other->descriptor(), b.data() + filled, got - filled, at + filled);
            if (more <= 0) return false;
            filled += more;
        }
        if (!std::equal(a.data(), a.data() + got, b.data())) return false;
        at += got;
    }
}

Status write_copy(const system::fs::RegularFile& source, const fs::path& part, ::mode_t mode) {
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (out < 0) return system::os_error(errno);
    const auto close_and_drop = [&](Error e) {
        ::close(out);
        ::unlink(part.c_str());
        return e;
    };
    std::array<char, 65536> buffer{};
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(source.descriptor(), buffer.data(), buffer.size(), at);
        if (got < 0) return close_and_drop(system::os_error(errno));
        if (got == 0) break;
        MV_TRY_WITH(system::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))),
                    close_and_drop);
        at += got;
    }
    // The umask may have taken bits the source has.
    if (::fchmod(out, mode) != 0) return close_and_drop(system::os_error(errno));
    if (::close(out) != 0) {
        const int error = errno;
        ::unlink(part.c_str());
        return system::os_error(error);
    }
    return {};
}

Status copy_one_file(const fs::path& from, const fs::path& to) {
    auto source = system::fs::open_regular_file(from, system::fs::Links::Follow);
    if (!source) {
        skip(from, "not a regular file");
        return {};
    }
    struct stat info {};
    if (::fstat(source->descriptor(), &info) != 0) return system::os_error(errno);
    const ::mode_t mode = info.st_mode & kKeptBits;
    if (same_bytes(*source, to)) {
        struct stat existing {};
        if (::lstat(to.c_str(), &existing) == 0 && (existing.st_mode & 07777) != mode && ::chmod(to.c_str(), mode) != 0)
            return system::os_error(errno);
        return {};
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
    const fs::path part = to.parent_path() / (system::new_uuid() + ".part");
    MV_TRY(write_copy(*source, part, mode));
    fs::rename(part, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fs_error(ec, to);
    }
    return {};
}

Status mirror(Copy& copy, const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(target, ec))) {
        if (fs::exists(fs::symlink_status(target, ec))) fs::remove(target, ec);
        fs::create_directories(target, ec);
        if (ec) return fs_error(ec, target);
    }
    std::vector<fs::path> names;
    {
        fs::directory_iterator it(source, ec);
        if (ec) return fs_error(ec, source);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fs_error(ec, source);
            names.push_back(it->path().filename());
        }
        if (ec) return fs_error(ec, source);
    }
    std::vector<fs::path> copied;
    for (const fs::path& name : names) {
        fs::path real;
        const auto kind = kind_of(copy, source / name, real);
        if (!kind) continue;
        copied.push_back(name);
        if (*kind == Kind::File) {
            MV_TRY(copy_one_file(source / name, target / name));
            continue;
        }
        copy.active.push_back(fs::canonical(real, ec));
        Status done = mirror(copy, real, target / name);
        copy.active.pop_back();
        MV_TRY(std::move(done));
    }
    fs::directory_iterator it(target, ec);
    if (ec) return fs_error(ec, target);
    std::vector<fs::path> stale;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fs_error(ec, target);
        const fs::path name = it->path().filename();
        if (std::find(copied.begin(), copied.end(), name) == copied.end()) stale.push_back(it->path());
    }
    if (ec) return fs_error(ec, target);
    for (const fs::path& path : stale) (void)remove_path(path);
    return {};
}

}  // namespace

Status copy_dir(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    Copy copy;
    copy.root = fs::canonical(source, ec);
    if (ec) return fs_error(ec, source);
    copy.active.push_back(copy.root);
    return mirror(copy, copy.root, target);
}

Status remove_path(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return {};
    fs::remove(path, ec);
    if (ec) return fs_error(ec, path);
    return {};
}

}  // namespace morvellan_server::skills
