// The hand-over of a settled batch of project changes to the project's running turns: each turn's
// tracker classifies the batch, the claims are settled across the turns, and the paths a turn takes
// are shown on its running reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/changes/attribution.h"
#include "orchestration/changes/change_tracker.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/registry.h"
#include "workspace/git.h"

namespace morvellan_server::watch {

// A chat with a running turn and its turn's tracker, which stays valid after the registry lets go.
using RunningTurnState = std::pair<std::string, std::shared_ptr<orchestration::changes::SharedTracker>>;

// What a hand-over works on, by reference; the server hands them out.
struct HandOverServices {
    orchestration::turn::runner::TurnRegistry& turns;
    // Where the fileTouched events are recorded and sent.
    orchestration::output::stream::EventTargets targets;
};

// The chats whose turn runs now, taken under the registry's map lock, which is released on return.
std::vector<RunningTurnState> running_turn_states(orchestration::turn::runner::TurnRegistry& registry);

// Hands the batch (paths relative to the project root joined by "/", sorted, each once, with the
// moment of its latest notice) and the project's working-tree changes read for it to the trackers
// of the project's running turns, and records and emits a fileTouched on the running reply for each
// path a turn takes. A chat that is gone, of another project or without a streaming reply is
// passed over. Holds the registry's lock only for the snapshot and one tracker's lock at a time,
// none while it emits.
void note_project_changes(const HandOverServices& services, std::string_view project_id,
                          const std::vector<workspace::git::GitFileChange>& changes,
                          const std::vector<orchestration::changes::BatchEntry>& batch);

}  // namespace morvellan_server::watch
