#include "settings/keepers.h"

#include <mutex>
#include <vector>

namespace morvellan_server::settings {
namespace {

struct Keepers {
    std::mutex lock;
    std::vector<Keeper> list;
};

// Built on first use, since keepers are added by initializers of other files.
Keepers& keepers() {
    static Keepers all;
    return all;
}

}  // namespace

bool keep_copy(Keeper keeper) {
    Keepers& all = keepers();
    std::lock_guard guard(all.lock);
    all.list.push_back(keeper);
    return true;
}

void hand_on(const Settings& settings) {
    std::vector<Keeper> list;
    {
        Keepers& all = keepers();
        std::lock_guard guard(all.lock);
        list = all.list;
    }
    for (Keeper keeper : list) keeper(settings);
}

}  // namespace morvellan_server::settings
