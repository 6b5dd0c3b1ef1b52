#include "persistence/log.h"

#include <cstdio>

namespace morvellan_server::persistence {

void log_warning(std::string_view target, std::string_view message) {
    std::fprintf(stderr, "[warning] %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}

}  // namespace morvellan_server::persistence
