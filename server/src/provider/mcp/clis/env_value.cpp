// The environment value cache behind the Codex bearer-token variables.
#include "provider/mcp/clis/env_value.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "system/host/login_env.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::clis {

std::optional<std::string> env_value(std::string_view name) {
    static std::mutex lock;
    static std::map<std::string, std::optional<std::string>, std::less<>> cache;
    std::lock_guard guard(lock);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    std::optional<std::string> value;
    const std::string key(name);
    // A name holding NUL cannot name a variable; getenv would see a shorter name.
    if (key.find('\0') == std::string::npos) {
        const char* own = std::getenv(key.c_str());
        if (own != nullptr && utf8::is_valid(own)) {
            value = std::string(own);
        } else {
            value = system::host::env_var(name);
        }
    }
    cache.emplace(key, value);
    return value;
}

}  // namespace morvellan_server::provider::mcp::clis
