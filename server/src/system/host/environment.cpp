#include "system/host/environment.h"

#include <cstdlib>

#include "utf8/utf8.h"

extern char** environ;

namespace morvellan_server::system::host {
EnvBlock process_environment() {
    EnvBlock block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        block.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return block;
}

std::optional<std::string> getenv_text(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace morvellan_server::system::host
