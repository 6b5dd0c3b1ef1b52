#include "system/uuid.h"

#include <uuid.h>

namespace morvellan_server::system {

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace morvellan_server::system
