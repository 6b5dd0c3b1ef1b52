// Clears the proxy variables of the machine running the tests for one test, put back after it.
#pragma once

#include <optional>

#include "support/scoped_env.h"

namespace morvellan_test {

struct NoProxies {
    ScopedEnv http_proxy{"http_proxy", std::nullopt};
    ScopedEnv https_proxy{"https_proxy", std::nullopt};
    ScopedEnv http_proxy_upper{"HTTP_PROXY", std::nullopt};
    ScopedEnv https_proxy_upper{"HTTPS_PROXY", std::nullopt};
    ScopedEnv all_proxy{"ALL_PROXY", std::nullopt};
    ScopedEnv all_proxy_lower{"all_proxy", std::nullopt};
    ScopedEnv no_proxy{"no_proxy", std::nullopt};
    ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
};

}  // namespace morvellan_test
