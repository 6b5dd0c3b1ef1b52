#include "persistence/db_error.h"

namespace morvellan_server::persistence {

std::string db_error_text(Error&& error) { return std::string(kDbErrorPrefix) + std::move(error.message); }

std::string db_error_text(const std::error_code& error) {
    return std::string(kDbErrorPrefix) + error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace morvellan_server::persistence
