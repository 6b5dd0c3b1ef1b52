#include "updates/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "logging/app_log.h"
#include "logging/log.h"
#include "system/fs/atomic_write.h"
#include "system/os_error.h"
#include "system/process/process.h"
#include "system/write_all.h"
#include "updates/config.h"
#include "updates/package_kind.h"
#include "updates/state.h"

namespace morvellan::updates::install {

namespace ms = morvellan_server;
namespace fs = std::filesystem;
namespace sp = morvellan_server::system::process;
using ms::fail;
using ms::Result;
using ms::Status;
using ms::system::os_error;

namespace {

// The tag of the sibling's name: "<name>.update.XXXXXX.tmp".
constexpr std::string_view kSiblingTag = "update";
constexpr std::size_t kCopyBuffer = std::size_t{1} << 16;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void warn_failed(std::string_view cause) {
    ms::logging::warn(kLogTarget, "installing the update failed: " + std::string(cause));
}

std::optional<fs::path> appimage_variable() {
    const char* value = std::getenv("APPIMAGE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

// This process's arguments after its program name.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    const std::optional<std::string> line = ms::system::fs::read_whole_file("/proc/self/cmdline");
    if (!line) return args;
    std::size_t start = line->find('\0');
    if (start == std::string::npos) return args;
    for (++start; start < line->size();) {
        const std::size_t end = line->find('\0', start);
        args.push_back(line->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

}  // namespace

Result<std::string> copy_hashed(int from, int to) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    for (;;) {
        const ssize_t got = ::read(from, buffer.get(), kCopyBuffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return os_error(errno);
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        EVP_DigestUpdate(sha.get(), buffer.get(), size);
        MV_TRY(ms::system::write_all(to, std::string_view(buffer.get(), size)));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &length);
    return state::hex_digest(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<fs::path> replace_appimage(const PendingInstaller& pending, const fs::path& appimage) {
    // A link stays a link: the file it leads to is the one replaced.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(appimage.c_str(), nullptr), &std::free);
    if (!resolved) return fail(appimage.string() + ": " + ms::system::os_error_text(errno));
    const fs::path real(resolved.get());
    struct stat old {};
    if (::stat(real.c_str(), &old) != 0) return os_error(errno);
    if (!S_ISREG(old.st_mode)) return fail(real.string() + " is not a file");

    // Not blocking on a FIFO put in its place; a regular file reads the same either way.
    const Descriptor source(::open(pending.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) return fail(pending.path.string() + ": " + ms::system::os_error_text(errno));
    struct stat downloaded {};
    if (::fstat(source.get(), &downloaded) != 0) return os_error(errno);
    if (!S_ISREG(downloaded.st_mode)) return fail(pending.path.string() + " is not a file");

    const fs::path folder = real.parent_path();
    // What installs killed part-way left beside it; a live one holds its sibling's lock.
    ms::system::fs::remove_stale_temporaries(folder, real.filename().native(), kSiblingTag);
    const ms::system::fs::Temporary sibling = MV_TRY(ms::system::fs::create_temporary(real, kSiblingTag));
    const Descriptor written(sibling.fd);
    const auto drop = [&](ms::Error e) {
        ::unlink(sibling.path.c_str());
        return e;
    };
    const std::string sha256 = MV_TRY_WITH(copy_hashed(source.get(), written.get()), drop);
    if (sha256 != pending.sha256) return drop(fail("the download changed after it was verified"));
    if (::fchmod(written.get(), old.st_mode & 0777) != 0 || ::fsync(written.get()) != 0) return drop(os_error(errno));
    // Renamed while the lock is held, so that no sweep takes it first.
    if (::rename(sibling.path.c_str(), real.c_str()) != 0) return drop(os_error(errno));
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) return os_error(errno);
    // The download's own folder goes with it; a failure here leaves only a file in the cache.
    ::unlink(pending.path.c_str());
    ::rmdir(pending.path.parent_path().c_str());
    return real;
}

Status start_detached(const fs::path& program, const std::vector<std::string>& args) {
    sp::Command command;
    command.program = program.string();
    command.args = args;
    command.new_session = true;
    command.stdin_stream = sp::NullStream{};
    command.stdout_stream = sp::NullStream{};
    command.stderr_stream = sp::NullStream{};
    MV_TRY(sp::spawn(command));
    return {};
}

Host host_of(const command_table::AppHandle& app) {
    Host host;
    host.appimage = appimage_variable();
    host.in_appimage = running_from_appimage();
    const UpdateConfig config = config_of(app);
    host.can_install = config.can_install && config.can_install();
    host.start = start_detached;
    host.end = [app] {
        if (auto before = app.state().get<BeforeEnd>(); before && before->flush) before->flush();
        ms::logging::flush_all();
        std::fflush(nullptr);
        ::_exit(0);
    };
    return host;
}

void install_pending(Updates& updates, const command_table::AppHandle& app) { install_pending(updates, host_of(app)); }

void install_pending(Updates& updates, const Host& host) {
    std::optional<PendingInstaller> pending;
    {
        std::lock_guard lock(updates.pending_lock);
        pending = std::exchange(updates.pending_installer, std::nullopt);
    }
    if (!pending) return;
    if (!host.can_install || !host.appimage)
        return warn_failed("this copy does not run from the AppImage that the update would replace");
    const Result<fs::path> replaced = replace_appimage(*pending, *host.appimage);
    if (!replaced) return warn_failed(replaced.error());
    if (updates.restart.load()) {
        const Status started = host.start(*host.appimage, {});
        if (!started) return warn_failed(started.error());
    }
    host.end();
}

void restart_after_exit(Updates& updates, const command_table::AppHandle& app) {
    restart_after_exit(updates, host_of(app));
}

void restart_after_exit(Updates& updates, const Host& host) {
    if (!updates.restart.load()) return;
    // Inside an AppImage this program lies in its mount, which goes with this process.
    const bool appimage = (host.in_appimage || host.can_install) && host.appimage;
    const Status started = appimage ? host.start(*host.appimage, {}) : host.start("/proc/self/exe", own_arguments());
    if (!started) ms::logging::warn(kLogTarget, "could not start Morvellan again: " + started.error());
}

}  // namespace morvellan::updates::install
