// The shared text rules: binary test, decoding, lines and cutting by characters.
#include <cstring>

#include "harness/tools/files.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::files {

bool is_binary(std::string_view first_bytes) {
    const std::string_view probe = first_bytes.substr(0, kBinaryProbeBytes);
    return std::memchr(probe.data(), '\0', probe.size()) != nullptr;
}

std::string decode_text(std::string_view bytes) { return utf8::lossy(bytes); }

std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        ++lines;
        if (feed == nullptr) break;
        at = static_cast<const char*>(feed) + 1;
    }
    return lines;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
    return text.substr(0, utf8::char_offset(text, chars));
}

}  // namespace morvellan_server::harness::tools::files
