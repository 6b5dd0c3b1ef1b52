// The update state and one update check: storing and emitting the state, the status the page
// sees, the check itself, the pending installer and the restart into a ready update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_table/state.h"
#include "updates/updates.h"

namespace morvellan::updates::state {

inline constexpr std::string_view kLogTarget = "morvellan_lib::updates::state";

// The most bytes of notes an "update-status" event carries; longer notes are cut at a character
// with "…" at the end, and update_status answers them whole.
inline constexpr std::size_t kEventNotesCap = 16 * 1024;

// Replaces the state under its lock, then emits the status as "update-status" (through the managed
// commands::support::Emitter; a failed or missing emit is ignored), its notes cut to
// kEventNotesCap. The one writer of the state.
void set_state(Updates& updates, const command_table::AppHandle& app, UpdateState state);

// A copy of the state; none while no check has produced one.
std::optional<UpdateState> snapshot_state(Updates& updates);

// The running version, the package kind asked afresh, the state ("idle" while empty) and the notes.
UpdateStatus current_status(Updates& updates, const command_table::AppHandle& app);

// One check on the calling thread, to its end: admission by the checking flag, the manifest, the
// decision, the download and its verification. Every outcome goes to the state and the log; both
// flags are cleared on every way out, an exception included (which passes on).
void run_check(Updates& updates, const command_table::AppHandle& app, bool announce);

// The verified installer that the exit runs, with its SHA-256 and its folder's lock; replaces an
// earlier one (whose file stays).
void set_pending_installer(std::filesystem::path path, std::string sha256, Updates& updates,
                           std::shared_ptr<const int> hold = {});

// The exit's first step: the folder of the download under way goes, and no download kept from here
// on becomes the pending installer.
void end_downloads(Updates& updates);

// Lower-case hexadecimal, two digits per byte.
std::string hex_digest(std::string_view bytes);

// The body of restart_to_update: "nothing" unless the state is ready; "busy" with the count of
// running turns (`running`, asked only then) while it is above zero and `force` is false; else the
// restart flag is set, `exit` asks the shell to exit, and "restarting".
InstallResult restart_to_update(Updates& updates, const std::function<std::uint64_t()>& running, bool force,
                                const std::function<void()>& exit);

}  // namespace morvellan::updates::state
