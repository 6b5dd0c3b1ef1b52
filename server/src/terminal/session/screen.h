// A session's screen: the visible cells of its terminal, kept by us over the screen library's
// state layer (rows in a ring, so a scroll moves row numbers, not cells), and drawn back as output
// text that recreates the screen in an empty terminal view. No scrollback; requests a program makes
// (titles, bells, the clipboard) are only recorded, and replies to queries are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "terminal/session/modes.h"

namespace morvellan_server::terminal::session {

// A colour as the library gives it: its kind byte (palette index, RGB, default) and three values.
struct CellColor {
    std::uint8_t type = 0;
    std::uint8_t a = 0, b = 0, c = 0;
    bool operator==(const CellColor&) const = default;
};

struct Pen {
    bool bold = false;
    std::uint8_t underline = 0;  // 1 single, 2 double, 3 curly
    bool italic = false;
    bool blink = false;
    bool reverse = false;
    bool strike = false;
    std::uint8_t font = 0;  // 0-9: SGR 10-19
    CellColor fg;
    CellColor bg;
    bool operator==(const Pen&) const = default;
};

inline constexpr std::size_t kCellChars = 6;
// The right half of a wide character.
inline constexpr char32_t kWideRest = 0xFFFFFFFF;

struct Cell {
    // Code points, 0 after the last; an erased cell holds none.
    std::array<char32_t, kCellChars> chars{};
    std::uint8_t width = 1;  // 2 for a wide character, 0 for its right half
    Pen pen;
    bool operator==(const Cell&) const = default;
};

struct CursorState {
    int row = 0;
    int col = 0;
    bool visible = true;
    bool blink = true;
    int shape = 1;  // 1 block, 2 underline, 3 bar
    bool operator==(const CursorState&) const = default;
};

// What a program asked for that has no effect here.
struct ScreenRequests {
    std::string title;
    std::string icon_name;
    std::uint64_t bells = 0;
    std::uint64_t clipboard_sets = 0;  // OSC 52
};

class ScreenModel {
public:
    // Rows and columns at least 1.
    ScreenModel(int rows, int cols);
    ~ScreenModel();
    ScreenModel(const ScreenModel&) = delete;
    ScreenModel& operator=(const ScreenModel&) = delete;

    // Output text, valid UTF-8 as the output thread sends it (the screen library writes past its
    // arrays on some invalid text); a sequence or a character split between two texts continues
    // with the next.
    void feed(std::string_view text);
    void resize(int rows, int cols);
    bool alternate_screen() const;
    // Cursor visibility, the cells, the pen, the modes and the cursor, as output text.
    std::string render() const;

    int rows() const;
    int cols() const;
    Cell cell(int row, int col) const;
    CursorState cursor() const;
    TerminalModes modes() const;
    bool reverse_video() const;
    const ScreenRequests& requests() const;
    // The characters of a row (erased cells as spaces, the right halves of wide ones skipped).
    std::string row_text(int row) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvellan_server::terminal::session
