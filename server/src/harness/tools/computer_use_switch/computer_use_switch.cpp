#include "harness/tools/computer_use_switch/computer_use_switch.h"

#include <atomic>

namespace morvellan_server::harness::tools::computer_use_switch {

namespace {
// Nothing is ordered by this flag, so relaxed access is enough; atomic keeps it free of data races.
std::atomic<bool> g_computer_use{false};
}  // namespace

bool computer_use_enabled() { return g_computer_use.load(std::memory_order_relaxed); }

void set_computer_use_enabled(bool enabled) { g_computer_use.store(enabled, std::memory_order_relaxed); }

}  // namespace morvellan_server::harness::tools::computer_use_switch
