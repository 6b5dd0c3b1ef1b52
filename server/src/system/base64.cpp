#include "system/base64.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvellan_server::system {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr std::array<std::uint8_t, 256> kTable = decode_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

void append_quad(std::string& out, const std::uint8_t* m) {
    out += static_cast<char>(m[0] << 2 | m[1] >> 4);
    out += static_cast<char>((m[1] & 0xF) << 4 | m[2] >> 2);
    out += static_cast<char>((m[2] & 0x3) << 6 | m[3]);
}

}  // namespace

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<std::string> decode_base64(std::string_view text) {
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    // A lone stray last byte (a line break, say) is named before the length is.
    if (rem == 1) {
        const auto last = static_cast<unsigned char>(text[n - 1]);
        if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(n - 1, last);
    }
    // The last quad may hold padding, so it is read apart from the others.
    const std::size_t body = rem != 0 ? n - rem : (n >= 4 ? n - 4 : 0);
    std::string out;
    out.reserve(n / 4 * 3);
    std::uint8_t m[4];
    for (std::size_t i = 0; i < body; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            m[k] = kTable[b];
            if (m[k] == kInvalid) return invalid_symbol(i + k, b);
        }
        append_quad(out, m);
    }

    std::size_t symbols = 0, pads = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = body; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if (b == kPad) {
            if (k - body < 2) return invalid_symbol(k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return invalid_symbol(first_pad, kPad);
        if (kTable[b] == kInvalid) return invalid_symbol(k, b);
        last_symbol = b;
        m[symbols++] = kTable[b];
    }
    if (n > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(body + symbols));
    if ((symbols + pads) % 4 != 0) return fail("Invalid padding");
    if (symbols == 0) return out;
    // Bits the last symbol carries past the final byte must be zero in a canonical encoding.
    const bool stray = (symbols == 2 && (m[1] & 0xF) != 0) || (symbols == 3 && (m[2] & 0x3) != 0);
    if (stray) {
        return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(body + symbols - 1) + ".");
    }
    for (std::size_t k = symbols; k < 4; ++k) m[k] = 0;
    append_quad(out, m);
    out.resize(out.size() - (4 - symbols));
    return out;
}

}  // namespace morvellan_server::system
