// Cutting an overlong tool output to its head and tail around a note.
#include <algorithm>

#include "harness/tools/dispatch.h"
#include "harness/tools/files.h"
#include "utf8/space.h"

namespace morvellan_server::harness::tools::dispatch {

std::string cut_output(std::string_view text, const std::optional<std::filesystem::path>& saved) {
    if (text.size() <= kMaxOutputBytes) return std::string(text);
    const std::size_t head = utf8::cut_at_char_boundary(text, kHeadBytes).size();
    const std::size_t tail = std::max(head, text.size() - utf8::tail_at_char_boundary(text, kTailBytes).size());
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
