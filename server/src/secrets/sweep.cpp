#include "secrets/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log.h"
#include "logging/thread.h"
#include "secrets/secret_file.h"
#include "system/os_error.h"

namespace morvellan_server::secrets {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::secrets";

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

void delete_expired_secrets(const std::filesystem::path& data_folder) {
    delete_expired_secrets(data_folder, std::chrono::system_clock::now());
}

void delete_expired_secrets(const std::filesystem::path& data_folder, std::chrono::system_clock::time_point now) {
    const std::filesystem::path folder = secrets_folder(data_folder);
    // A link in place of the folder is not followed: its target is none of ours to sweep.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return;
    DIR* dir = ::fdopendir(folder_fd);
    if (dir == nullptr) {
        ::close(folder_fd);
        return;
    }
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto modified = modified_at(info);
        if (modified > now || now - modified <= secret_max_age) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
            logging::warn(kLogTarget, "could not delete an expired secret file: " + system::os_error_text(errno));
        }
    }
    ::closedir(dir);
}

struct SecretSweep::Impl {
    std::filesystem::path data_folder;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            lock.unlock();
            try {
                delete_expired_secrets(data_folder);
            } catch (const std::exception& e) {
                logging::error(kLogTarget, std::string("secret sweep failed: ") + e.what());
            }
            lock.lock();
            wake.wait_for(lock, sweep_interval, [this] { return stopping; });
        }
    }
};

SecretSweep::SecretSweep() = default;

SecretSweep::SecretSweep(std::filesystem::path data_folder) : impl_(std::make_unique<Impl>()) {
    impl_->data_folder = std::move(data_folder);
    impl_->thread = logging::spawn_joinable("secret-sweep", kLogTarget, [impl = impl_.get()] { impl->run(); });
}

SecretSweep::SecretSweep(SecretSweep&&) noexcept = default;

SecretSweep& SecretSweep::operator=(SecretSweep&& other) noexcept {
    if (this != &other) {
        stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

SecretSweep::~SecretSweep() { stop(); }

void SecretSweep::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}

SecretSweep spawn_expired_secret_sweep(std::filesystem::path data_folder) {
    return SecretSweep(std::move(data_folder));
}

}  // namespace morvellan_server::secrets
