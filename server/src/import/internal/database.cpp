// Opening another tool's database without ever changing it.
#include "import/internal/database.h"

#include <system_error>

namespace morvellan_server::import {

Result<persistence::sqlite::Connection> open_database(const std::filesystem::path& path) {
    auto db = MV_TRY(persistence::sqlite::Connection::open(path, persistence::sqlite::OpenMode::ReadOnly));
    MV_TRY(db.set_busy_timeout(kBusyTimeout));
    return db;
}

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace morvellan_server::import
