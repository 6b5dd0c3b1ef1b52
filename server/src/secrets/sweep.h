// The hourly sweep that deletes every entry of the secrets folder last written more than a day ago.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace morvellan_server::secrets {

constexpr std::chrono::seconds secret_max_age{86400};
constexpr std::chrono::seconds sweep_interval{3600};

// One pass: entries older than a day (by their own modification time, links not followed) are
// deleted; a missing folder, unreadable entries and future times are passed over silently, a
// failed deletion is logged as a warning and the pass goes on.
void delete_expired_secrets(const std::filesystem::path& data_folder);
void delete_expired_secrets(const std::filesystem::path& data_folder, std::chrono::system_clock::time_point now);

// The running sweep: a pass at once, then one an hour. Stopping wakes it from its sleep and
// joins it; the destructor stops it.
class SecretSweep {
public:
    SecretSweep();
    explicit SecretSweep(std::filesystem::path data_folder);
    SecretSweep(SecretSweep&&) noexcept;
    SecretSweep& operator=(SecretSweep&&) noexcept;
    ~SecretSweep();

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

SecretSweep spawn_expired_secret_sweep(std::filesystem::path data_folder);

}  // namespace morvellan_server::secrets
