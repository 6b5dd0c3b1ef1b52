#include "harness/agent/turn/seeded_hash.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace morvellan_server::harness::agent::turn {
namespace {

const std::array<unsigned char, crypto_shorthash_KEYBYTES>& process_key() {
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
        [[maybe_unused]] const int started = sodium_init();
        randombytes_buf(bytes.data(), bytes.size());
        return bytes;
    }();
    return key;
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view key) const {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), process_key().data());
    std::uint64_t value = 0;
    std::memcpy(&value, out, sizeof value);
    return static_cast<std::size_t>(value);
}

}  // namespace morvellan_server::harness::agent::turn
