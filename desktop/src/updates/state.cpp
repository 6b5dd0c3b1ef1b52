#include "updates/state.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "commands/support/emitter.h"
#include "folders.h"
#include "json/codec.h"
#include "logging/log.h"
#include "updates/config.h"
#include "updates/release.h"
#include "utf8/space.h"
#include "version.h"

namespace morvellan::updates::state {

namespace ms = morvellan_server;
namespace fs = std::filesystem;
namespace http = ms::system::http;

namespace {

// Clears both flags however the check ends.
class CheckFlags {
public:
    explicit CheckFlags(Updates& updates) : updates_(updates) {}
    CheckFlags(const CheckFlags&) = delete;
    CheckFlags& operator=(const CheckFlags&) = delete;
    ~CheckFlags() {
        updates_.announce.exchange(false);
        updates_.checking.exchange(false);
    }

private:
    Updates& updates_;
};

constexpr std::string_view kClosing = "The application is closing.";

// The check's download folder while it is under way, for the exit to remove; none once the exit
// has begun.
class DownloadUnderWay {
public:
    DownloadUnderWay(Updates& updates, const fs::path& folder) : updates_(updates), folder_(folder) {
        std::lock_guard lock(updates_.download_lock);
        begun_ = !updates_.ending;
        if (begun_) updates_.download_folder = folder;
    }
    DownloadUnderWay(const DownloadUnderWay&) = delete;
    DownloadUnderWay& operator=(const DownloadUnderWay&) = delete;
    ~DownloadUnderWay() {
        {
            std::lock_guard lock(updates_.download_lock);
            if (updates_.download_folder == folder_) updates_.download_folder.reset();
        }
        if (!begun_) release::remove_check_folder(folder_);
    }
    bool begun() const { return begun_; }

private:
    Updates& updates_;
    fs::path folder_;
    bool begun_ = false;
};

template <class T>
bool holds(const std::optional<UpdateState>& state) {
    return state && std::holds_alternative<T>(*state);
}

// One check's run: its configuration, read once, and its one HTTP client.
class Check {
public:
    Check(Updates& updates, const command_table::AppHandle& app)
        : updates_(updates), app_(app), config_(config_of(app)) {}

    void run() {
        const auto started = std::chrono::system_clock::now();
        {
            std::lock_guard lock(updates_.last_check_lock);
            updates_.last_check = started;
        }
        remove_old_downloads();
        // A ready update waits for the exit; the server is not asked again in this launch.
        if (holds<Ready>(snapshot_state(updates_))) return;
        if (updates_.announce.load()) set_state(updates_, app_, Checking{});

        ms::Result<release::Manifest> manifest =
            release::fetch_manifest(client_, config_.endpoint, config_.manifest_limit, config_.ca_file);
        if (!manifest) {
            ms::logging::warn(kLogTarget, "update check failed: " + manifest.error());
            if (updates_.announce.exchange(false)) set_state(updates_, app_, Failed{manifest.error()});
            return;
        }
        const bool announced = updates_.announce.exchange(false);
        const release::Release& found = manifest->release;
        const std::string version = release::release_version(found.tag_name);
        const std::string running(ms::kAppVersion);
        const bool newer = release::is_newer(version, running);
        const bool withdrawn =
            !newer && release::is_withdrawn(found.withdrawn, running) && withdrawal_signed(*manifest);
        if (!newer && !withdrawn) {
            const auto now = snapshot_state(updates_);
            if (announced || !now || holds<Failed>(now)) set_state(updates_, app_, UpToDate{});
            return;
        }
        {
            std::lock_guard lock(updates_.notes_lock);
            if (found.body && !ms::utf8::trim_space(*found.body).empty())
                updates_.notes = found.body;
            else
                updates_.notes.reset();
        }
        if (!config_.can_install || !config_.can_install()) {
            set_state(updates_, app_, Available{version});
            return;
        }
        const ms::Status done = fetch_update(found, version);
        if (!done) {
            ms::logging::warn(kLogTarget, "update " + version + " failed: " + done.error());
            set_state(updates_, app_, Failed{done.error()});
        }
    }

private:
    // The application's cache folder unless the configuration names one; empty before the folders
    // are set (reading them would fix them empty).
    fs::path cache_folder() const {
        if (!config_.cache.empty()) return config_.cache;
        return ms::folders_are_set() ? ms::folders().cache : fs::path();
    }

    void remove_old_downloads() {
        std::optional<fs::path> keep;
        {
            std::lock_guard lock(updates_.pending_lock);
            if (updates_.pending_installer) keep = updates_.pending_installer->path.parent_path();
        }
        release::remove_unheld_check_folders(cache_folder(), keep);
    }

    // The manifest lists the running version as withdrawn: that counts only when its own signature,
    // "/latest.json.minisig", verifies over its bytes with the release key.
    bool withdrawal_signed(const release::Manifest& manifest) {
        const auto verified = [&]() -> ms::Status {
            const release::PublicKey key = MV_TRY(release::decode_public_key(config_.public_key));
            http::Request request =
                release::http_agent(config_.manifest_limit, config_.endpoint + "/latest.json.minisig", config_.ca_file);
            request.body_cap = 64 << 10;
            http::Reply reply = MV_TRY(release::open_ok(client_, std::move(request)));
            const http::Body body = MV_TRY(reply.read_whole());
            return release::verify_bytes(key, body.bytes, manifest.bytes);
        }();
        if (verified) return true;
        ms::logging::warn(kLogTarget,
                          "update check: the release withdraws this version, but its list is not signed with the "
                          "release key, so only a newer release counts: " +
                              verified.error());
        return false;
    }

    ms::Status fetch_update(const release::Release& found, const std::string& version) {
        const release::Asset* asset = release::choose_asset(found.assets, config_.machine);
        if (asset == nullptr) return ms::fail("The release has no download for this system.");
        if (!asset->digest || !asset->digest->starts_with("sha256:"))
            return ms::fail("The release does not publish this download's checksum.");
        if (!asset->signature) return ms::fail("The release does not publish this download's signature.");
        const release::Signature signature = MV_TRY_WITH(release::decode_signature(*asset->signature), [](ms::Error e) {
            return ms::fail("The release has an unreadable signature: " + e.message);
        });
        const release::PublicKey key = MV_TRY(release::decode_public_key(config_.public_key));
        release::Verifier verifier = MV_TRY_WITH(release::Verifier::prepare(key, signature), [](ms::Error e) {
            return ms::fail("The release has an unusable signature: " + e.message);
        });

        set_state(updates_, app_, Downloading{version, 0, std::nullopt});
        const std::string name = MV_TRY(release::download_name(version, asset->browser_download_url));
        const release::CheckFolder folder = MV_TRY(release::check_folder(cache_folder()));
        const DownloadUnderWay under_way(updates_, folder.path);
        if (!under_way.begun()) return ms::fail(std::string(kClosing));
        release::DownloadRequest request{
            .request = release::http_agent(config_.download_limit, asset->browser_download_url, config_.ca_file),
            .file = folder.path / name,
            .expected_sha256 = asset->digest->substr(7),
            .cap = config_.download_cap,
            .trusted_comment = release::trusted_comment_for(version, asset->name),
        };
        const fs::path file = request.file;
        const std::string sha256 = MV_TRY(release::download(
            client_, std::move(request), verifier, [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                set_state(updates_, app_, Downloading{version, downloaded, total});
            }));
        {
            std::lock_guard lock(updates_.download_lock);
            if (updates_.ending) {
                release::remove_check_folder(folder.path);
                return ms::fail(std::string(kClosing));
            }
            updates_.download_folder.reset();
            set_pending_installer(file, sha256, updates_, folder.hold);
        }
        set_state(updates_, app_, Ready{version});
        return {};
    }

    Updates& updates_;
    const command_table::AppHandle& app_;
    UpdateConfig config_;
    http::Client client_;
};

// The status with its notes whole, or cut to `notes_cap` bytes with an ellipsis: every progress
// step of a download is an event, and each would otherwise carry the whole notes again.
UpdateStatus status_of(Updates& updates, const command_table::AppHandle& app, std::optional<std::size_t> notes_cap) {
    UpdateStatus status;
    status.currentVersion = std::string(ms::kAppVersion);
    const UpdateConfig config = config_of(app);
    status.canInstall = config.can_install && config.can_install();
    status.state = snapshot_state(updates).value_or(UpdateState{Idle{}});
    static constexpr std::string_view kEllipsis = "\u2026";
    std::lock_guard lock(updates.notes_lock);
    if (!updates.notes || !notes_cap || updates.notes->size() <= *notes_cap) {
        status.notes = updates.notes;
    } else {
        std::string cut(ms::utf8::cut_at_char_boundary(*updates.notes, *notes_cap - kEllipsis.size()));
        cut += kEllipsis;
        status.notes = std::move(cut);
    }
    return status;
}

}  // namespace

void set_state(Updates& updates, const command_table::AppHandle& app, UpdateState state) {
    {
        std::lock_guard lock(updates.state_lock);
        updates.state = std::move(state);
    }
    const UpdateStatus status = status_of(updates, app, kEventNotesCap);
    try {
        if (auto emitter = app.state().get<commands::support::Emitter>())
            (*emitter)("update-status", ms::json::to_text(status));
    } catch (const std::exception& e) {
        ms::logging::warn(kLogTarget, std::string("update-status was not emitted: ") + e.what());
    }
}

std::optional<UpdateState> snapshot_state(Updates& updates) {
    std::lock_guard lock(updates.state_lock);
    return updates.state;
}

UpdateStatus current_status(Updates& updates, const command_table::AppHandle& app) {
    return status_of(updates, app, std::nullopt);
}

void run_check(Updates& updates, const command_table::AppHandle& app, bool announce) {
    if (announce) updates.announce.exchange(true);
    if (updates.checking.exchange(true)) {
        // Another check runs; it reports as asked for by the user from the announce flag.
        if (announce) {
            const auto now = snapshot_state(updates);
            if (!now || holds<UpToDate>(now) || holds<Failed>(now)) set_state(updates, app, Checking{});
        }
        return;
    }
    const CheckFlags clear(updates);
    Check(updates, app).run();
}

void set_pending_installer(fs::path path, std::string sha256, Updates& updates, std::shared_ptr<const int> hold) {
    std::lock_guard lock(updates.pending_lock);
    updates.pending_installer = PendingInstaller{std::move(path), std::move(sha256), std::move(hold)};
}

void end_downloads(Updates& updates) {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(updates.download_lock);
        updates.ending = true;
        folder = std::exchange(updates.download_folder, std::nullopt);
    }
    if (folder) release::remove_check_folder(*folder);
}

std::string hex_digest(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

InstallResult restart_to_update(Updates& updates, const std::function<std::uint64_t()>& running, bool force,
                                const std::function<void()>& exit) {
    if (!holds<Ready>(snapshot_state(updates))) return Nothing{};
    const std::uint64_t count = running ? running() : 0;
    if (!force && count > 0) return Busy{count};
    updates.restart.exchange(true);
    if (exit) exit();
    return Restarting{};
}

}  // namespace morvellan::updates::state
