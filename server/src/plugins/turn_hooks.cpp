#include "plugins/turn_hooks.h"

#include <mutex>
#include <utility>

namespace morvellan_server::plugins::turn_hooks {
namespace {

struct Installed {
    std::mutex lock;
    Runner runner;
};

Installed& installed() {
    static Installed cell;
    return cell;
}

}  // namespace

std::vector<std::string> run_turn_hooks(const settings::Settings& settings, const TurnHookRequest& request) {
    Runner runner;
    {
        std::lock_guard lock(installed().lock);
        runner = installed().runner;
    }
    if (runner) return runner(settings, request);
    return {};
}

void install(Runner runner) {
    std::lock_guard lock(installed().lock);
    installed().runner = std::move(runner);
}

}  // namespace morvellan_server::plugins::turn_hooks
