// Installing a verified update at exit: the AppImage is swapped in place (a copy beside it, hashed
// as it is written, renamed over it), the new one started when a restart was asked for, and the
// process ended. Also the shell's restart after its exit path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table/state.h"
#include "result.h"
#include "updates/updates.h"

namespace morvellan::updates::install {

inline constexpr std::string_view kLogTarget = "morvellan_lib::updates::install";

// Managed state a shell may register: what it writes out before an installation ends the process
// (the headless shell's output lines).
struct BeforeEnd {
    std::function<void()> flush;
};

// What an installation acts on and how it starts a program and ends the process. host_of fills it
// for this process; a test gives its own.
struct Host {
    std::optional<std::filesystem::path> appimage;  // APPIMAGE
    bool can_install = false;                       // the package-kind query
    bool in_appimage = false;                       // APPIMAGE is set and this program lies under APPDIR
    // Starts the program with these arguments, detached.
    std::function<morvellan_server::Status(const std::filesystem::path&, const std::vector<std::string>&)> start;
    // Ends the process with code 0 at once. Only a test's returns (install_pending then returns too).
    std::function<void()> end;
};

// This process's: APPIMAGE, the registered package-kind query, start_detached, and an end that
// runs the shell's BeforeEnd, flushes the logs and calls _exit(0).
Host host_of(const command_table::AppHandle& app);

// The exit's installation step: takes the pending installer out of `updates`; with none, returns
// and logs nothing. Otherwise replaces the AppImage, starts it (no arguments) when the restart flag
// is set, and ends the process. A failure at any step is the warning "installing the update
// failed: {cause}" and a return: the old file stays when the rename was not reached, and once it
// was, starting the new one is left to the shell's restart.
void install_pending(Updates& updates, const command_table::AppHandle& app);
void install_pending(Updates& updates, const Host& host);

// Copies the pending file into a new owner-only sibling of the AppImage's real path (a link stays
// a link; its target is replaced), hashing it on the way, refuses a digest other than the verified
// one ("the download changed after it was verified"), gives it the old file's mode, syncs it,
// renames it over the real path, syncs the folder and removes the download's folder. On a failure
// the sibling is gone and the AppImage untouched. The real path on success.
morvellan_server::Result<std::filesystem::path> replace_appimage(const PendingInstaller& pending,
                                                                 const std::filesystem::path& appimage);

// Copies `from` to `to` from their current offsets to the end of `from`, hashing what passes; the
// SHA-256 in lower-case hexadecimal, or the system's error text.
morvellan_server::Result<std::string> copy_hashed(int from, int to);

// Starts the program detached: a session of its own, the standard streams on /dev/null, no
// descriptor inherited, no parent-death signal; not waited for.
morvellan_server::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The shell's restart once its exit path ran, when restart_to_update asked for one: the AppImage
// when this copy runs from one (whether or not it could install), else /proc/self/exe with this
// process's own arguments, started detached. A start that fails is a warning.
void restart_after_exit(Updates& updates, const command_table::AppHandle& app);
void restart_after_exit(Updates& updates, const Host& host);

}  // namespace morvellan::updates::install
