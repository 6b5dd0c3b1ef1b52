#include "harness/tools/computer_use_switch/computer_use_switch.h"

#include <atomic>

#include "settings/keepers.h"

namespace morvellan_server::harness::tools::computer_use_switch {

namespace {
// Nothing is ordered by this flag, so relaxed access is enough; atomic keeps it free of data races.
std::atomic<bool> g_computer_use{false};

[[maybe_unused]] const bool kKept =
    settings::keep_copy([](const settings::Settings& settings) { set_computer_use_enabled(settings.computerUse); });
}  // namespace

bool computer_use_enabled() { return g_computer_use.load(std::memory_order_relaxed); }

void set_computer_use_enabled(bool enabled) { g_computer_use.store(enabled, std::memory_order_relaxed); }

}  // namespace morvellan_server::harness::tools::computer_use_switch
