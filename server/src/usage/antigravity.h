// The usage limits of the Antigravity account, from the CLI's answer to its usage command.
#pragma once

#include <vector>

#include "json/value_fwd.h"
#include "types/usage_snapshot.h"
#include "usage/reading.h"

namespace morvellan_server::usage::antigravity {

// Runs the CLI's "/usage" once (at most about 10 s) and reads its JSON answer into the snapshot.
// Every failure is a bare message.
Reading read_usage(types::UsageSnapshot snapshot, const Clocks& clocks = system_clocks());

// One window per bucket of every group, in array order, appended to `windows`.
void collect_windows(const json::Value& groups, std::vector<types::UsageWindow>& windows);

// "<group name> · <bucket window>", the used share of "remaining_fraction" in percent (0..100; a
// missing fraction counts as nothing used) and the parsed "reset_time".
types::UsageWindow bucket_window(const json::Value& group, const json::Value& bucket);

}  // namespace morvellan_server::usage::antigravity
