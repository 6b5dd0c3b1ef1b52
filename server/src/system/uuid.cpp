#include "system/uuid.h"

#include <sys/random.h>
#include <uuid.h>

#include <cerrno>
#include <cstdint>

namespace morvellan_server::system {

namespace {

// Fills `out` from getrandom; false when the source fails.
bool random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::vector<std::string> new_uuids(std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    std::vector<std::uint8_t> bytes(count * 16);
    if (!random_bytes(bytes.data(), bytes.size())) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(new_uuid());
        return out;
    }
    for (std::size_t i = 0; i < count; ++i) {
        uuid_t id;
        for (std::size_t b = 0; b < 16; ++b) id[b] = bytes[i * 16 + b];
        id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
        id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
        char text[37];
        uuid_unparse_lower(id, text);
        out.emplace_back(text);
    }
    return out;
}

}  // namespace morvellan_server::system
