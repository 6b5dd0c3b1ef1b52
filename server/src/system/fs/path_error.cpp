#include "system/fs/path_error.h"

#include "system/os_error.h"

namespace morvellan_server::system::fs {

PathError PathError::io(int error_number) { return {Io{os_error_text(error_number)}}; }

std::string PathError::text() const {
    if (std::holds_alternative<OutsideProject>(error)) return "Path is outside the project";
    return std::visit(
        [](const auto& e) -> std::string {
            if constexpr (requires { e.message; })
                return e.message;
            else
                return {};
        },
        error);
}

}  // namespace morvellan_server::system::fs
