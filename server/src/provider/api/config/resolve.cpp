#include "provider/api/config/resolve.h"

#include <mutex>
#include <utility>

namespace morvellan_server::provider::api::config {
namespace {

struct Installed {
    std::mutex lock;
    Resolver resolver;
};

Installed& installed() {
    static Installed cell;
    return cell;
}

}  // namespace

Result<json::Value> resolve_model(const std::optional<std::string>& model) {
    Resolver resolver;
    {
        std::lock_guard guard(installed().lock);
        resolver = installed().resolver;
    }
    if (resolver) return resolver(model);
    return fail("Add a model to an API provider in Settings → API Providers first");
}

void install_resolver(Resolver resolver) {
    std::lock_guard guard(installed().lock);
    installed().resolver = std::move(resolver);
}

}  // namespace morvellan_server::provider::api::config
