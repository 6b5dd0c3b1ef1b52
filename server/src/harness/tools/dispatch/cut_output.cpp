// Cutting an overlong tool output to its head and tail around a note.
#include <algorithm>

#include "harness/tools/dispatch.h"
#include "harness/tools/files.h"

namespace morvellan_server::harness::tools::dispatch {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The largest character boundary at or below `at` (a byte that does not continue a sequence).
std::size_t boundary_at_or_below(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
    return at;
}

std::size_t boundary_at_or_above(std::string_view text, std::size_t at) {
    while (at < text.size() && is_continuation(text[at])) ++at;
    return at;
}

}  // namespace

std::string cut_output(std::string_view text, const std::optional<std::filesystem::path>& saved) {
    if (text.size() <= kMaxOutputBytes) return std::string(text);
    const std::size_t head = boundary_at_or_below(text, kHeadBytes);
    const std::size_t tail = std::max(head, boundary_at_or_above(text, text.size() - kTailBytes));
    const std::size_t lines = files::count_lines(text.substr(head, tail - head));
    std::string marker = "[\u2026 " + std::to_string(lines) + " lines cut";
    if (saved) {
        marker += ". The whole output is saved in " + saved->string() +
                  ": read it with read_file and an offset, or search it with grep \u2026]";
    } else {
        marker += " \u2026]";
    }
    std::string out;
    out.reserve(head + (text.size() - tail) + marker.size() + 4);
    out.append(text.substr(0, head)).append("\n\n").append(marker).append("\n\n").append(text.substr(tail));
    return out;
}

}  // namespace morvellan_server::harness::tools::dispatch
