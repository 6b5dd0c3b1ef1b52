#include "logging/files/launch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace morvellan_server::logging::files {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string folder_name(std::time_t now) {
    std::tm parts{};
    if (localtime_r(&now, &parts) == nullptr) return "19700101T000000";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &parts);
    return buf;
}

// Logs hold what agents did in the user's projects: readable by the user alone.
void make_private_folders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) make_private_folders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

struct Session {
    std::once_flag once;
    fs::path folder;
    std::atomic<bool> opened{false};
};

Session& session() {
    static Session* s = new Session;
    return *s;
}

}  // namespace

bool is_launch_folder_name(std::string_view name) {
    if (name.size() != 15 || name[8] != 'T') return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i != 8 && !is_digit(name[i])) return false;
    }
    return true;
}

std::vector<fs::path> list_launch_folders(const fs::path& logs_folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(logs_folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec || status.type() != fs::file_type::directory) continue;
        if (is_launch_folder_name(it->path().filename().string())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path make_launch_folder(const fs::path& logs_folder, std::time_t now) {
    const fs::path folder = logs_folder / folder_name(now);
    make_private_folders(folder);

    std::error_code ec;
    fs::directory_iterator it(logs_folder, ec), end;
    if (ec) return folder;
    std::vector<fs::path> launches;
    std::vector<fs::path> old_logs;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec) continue;
        if (status.type() == fs::file_type::directory && is_launch_folder_name(name)) launches.push_back(it->path());
        if (name.starts_with("agents.log") || name.starts_with("imports.log") || name.starts_with("app.log")) {
            old_logs.push_back(it->path());
        }
    }
    std::sort(launches.begin(), launches.end());
    if (launches.size() > kLaunchFoldersKept) {
        for (std::size_t i = 0; i + kLaunchFoldersKept < launches.size(); ++i) {
            std::error_code rec;
            fs::remove_all(launches[i], rec);
        }
    }
    // Top-level logs of older versions and their copies; unlink refuses directories.
    for (const auto& p : old_logs) ::unlink(p.c_str());
    return folder;
}

fs::path open_session(const fs::path& logs_folder) {
    Session& s = session();
    std::call_once(s.once, [&] {
        s.folder = make_launch_folder(logs_folder, std::time(nullptr));
        s.opened.store(true, std::memory_order_release);
    });
    return s.folder;
}

std::optional<fs::path> session_folder() {
    Session& s = session();
    if (!s.opened.load(std::memory_order_acquire)) return std::nullopt;
    return s.folder;
}

Result<fs::path> default_logs_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return fail("No home folder");
        base = fs::path(home) / ".local" / "share";
    }
    return base / "morvellan" / "logs";
}

}  // namespace morvellan_server::logging::files
