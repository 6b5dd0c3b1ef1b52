#include "system/os_error.h"

#include <cstring>

namespace morvellan_server::system {

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    std::string message(text);
    message.append(" (os error ").append(std::to_string(error_number)).append(")");
    return message;
}

Error os_error(int error_number) { return fail(os_error_text(error_number)); }

}  // namespace morvellan_server::system
