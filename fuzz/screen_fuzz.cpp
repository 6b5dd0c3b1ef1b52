// Feeds the screen model an input in random pieces, with resizes between some of them, and draws
// the screen at the end. Its first bytes choose the size and the cuts; the rest is the output,
// repaired as the output thread sends it (libvterm 0.1.4 writes past its own arrays on invalid
// UTF-8, which the model is never given).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal/session/screen.h"
#include "utf8/utf8.h"

namespace {

// A small generator, so that one input always makes the same cuts.
struct Cuts {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvellan_server::terminal::session::ScreenModel;
    if (size < 3) return 0;
    const int rows = 1 + data[0] % 40;
    const int cols = 1 + data[1] % 100;
    Cuts cuts{0x9E3779B9u ^ (static_cast<std::uint32_t>(data[2]) * 0x01000193u)};
    const std::string output =
        morvellan_server::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));
    std::string_view text = output;
    ScreenModel screen(rows, cols);
    while (!text.empty()) {
        const std::uint32_t pick = cuts.next();
        const std::size_t length = pick % 16 == 0 ? text.size() : 1 + (pick >> 4) % 24;
        screen.feed(text.substr(0, length));
        text.remove_prefix(std::min(length, text.size()));
        if (data[2] & 1 && (pick >> 12) % 16 == 0) screen.resize(1 + (pick >> 16) % 40, 1 + (pick >> 22) % 100);
    }
    const std::string drawn = screen.render();
    const std::string last = screen.row_text(screen.rows() - 1);
    (void)drawn;
    (void)last;
    (void)screen.cursor();
    return 0;
}
