// The updater's shared record and the records the page sees: the update state, the status that
// "update-status" carries, and the answer of a restart into an update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "json/declare.h"

namespace morvellan::updates {

struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    std::string version;
};
struct Downloading {
    std::string version;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // null when the server declared no size
};
struct Ready {
    std::string version;
};
struct Failed {
    std::string message;
};
// Tagged by "status". Idle is never stored: it is what an empty state reads as.
using UpdateState = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;
MV_JSON_UNION(UpdateState);

struct UpdateStatus {
    std::string currentVersion;
    bool canInstall = false;
    UpdateState state;
    std::optional<std::string> notes;
};
MV_JSON_RECORD(UpdateStatus);

struct Busy {
    std::uint64_t running = 0;
};
struct Nothing {};
struct Restarting {};
// Tagged by "result".
using InstallResult = std::variant<Busy, Nothing, Restarting>;
MV_JSON_UNION(InstallResult);

// A verified download waiting for the exit, with the SHA-256 it was verified with (lower-case
// hexadecimal), so the installation can hash the file again before it runs it.
struct PendingInstaller {
    std::filesystem::path path;
    std::string sha256;
    std::shared_ptr<const int> hold;  // the folder's lock, so that no other process sweeps it
};

// One per process, managed state from set-up on. Each member has its own lock, held only to copy
// or replace it, never two at once.
struct Updates {
    std::mutex notes_lock;
    std::optional<std::string> notes;
    std::mutex last_check_lock;
    std::optional<std::chrono::system_clock::time_point> last_check;
    std::mutex state_lock;
    std::optional<UpdateState> state;
    std::mutex pending_lock;
    std::optional<PendingInstaller> pending_installer;
    // The folder of the download under way, and whether the exit has begun: the exit removes that
    // folder, and a download that ends after it keeps nothing. Taken before the pending lock when
    // both are held, so that a download that ends is either the exit's to install or its to remove.
    std::mutex download_lock;
    std::optional<std::filesystem::path> download_folder;
    bool ending = false;
    std::atomic<bool> checking{false};
    std::atomic<bool> restart{false};
    std::atomic<bool> announce{false};
};

}  // namespace morvellan::updates
