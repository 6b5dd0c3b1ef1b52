#include "terminal/session/screen.h"

#include <vterm.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "utf8/utf8.h"

namespace morvellan_server::terminal::session {
namespace {

CellColor from_vterm(const VTermColor& color) {
    if (VTERM_COLOR_IS_INDEXED(&color)) return {color.type, color.indexed.idx, 0, 0};
    return {color.type, color.rgb.red, color.rgb.green, color.rgb.blue};
}

// One screen's cells: physical rows, and the ring that maps each visible row to one.
struct Buffer {
    Buffer(int rows_, int cols_, const Cell& blank)
        : rows(rows_), cols(cols_), cells(static_cast<std::size_t>(rows_) * cols_, blank), ring(rows_) {
        for (int i = 0; i < rows; ++i) ring[i] = i;
    }
    Cell* row(int r) { return &cells[static_cast<std::size_t>(ring[r]) * cols]; }
    const Cell* row(int r) const { return &cells[static_cast<std::size_t>(ring[r]) * cols]; }

    int rows;
    int cols;
    std::vector<Cell> cells;
    std::vector<int> ring;
};

void append_number(std::string& out, int value) { out += std::to_string(value); }

void append_color(std::string& out, const CellColor& color, bool background) {
    const int base = background ? 40 : 30;
    if (color.type & (background ? VTERM_COLOR_DEFAULT_BG : VTERM_COLOR_DEFAULT_FG)) return;
    out += ';';
    if ((color.type & VTERM_COLOR_TYPE_MASK) == VTERM_COLOR_INDEXED) {
        if (color.a < 8) {
            append_number(out, base + color.a);
        } else if (color.a < 16) {
            append_number(out, base + 60 + color.a - 8);
        } else {
            append_number(out, base + 8);
            out += ";5;";
            append_number(out, color.a);
        }
        return;
    }
    append_number(out, base + 8);
    out += ";2;";
    append_number(out, color.a);
    out += ';';
    append_number(out, color.b);
    out += ';';
    append_number(out, color.c);
}

void append_pen(std::string& out, const Pen& pen) {
    out += "\x1b[0";
    if (pen.bold) out += ";1";
    if (pen.italic) out += ";3";
    if (pen.underline == 1) out += ";4";
    if (pen.underline == 2) out += ";21";
    if (pen.underline == 3) out += ";4:3";
    if (pen.blink) out += ";5";
    if (pen.reverse) out += ";7";
    if (pen.strike) out += ";9";
    if (pen.font > 0) {
        out += ';';
        append_number(out, 10 + pen.font);
    }
    append_color(out, pen.fg, false);
    append_color(out, pen.bg, true);
    out += 'm';
}

void append_position(std::string& out, int row, int col) {
    out += "\x1b[";
    append_number(out, row + 1);
    out += ';';
    append_number(out, col + 1);
    out += 'H';
}

void append_mode(std::string& out, int mode, bool on) {
    out += "\x1b[?";
    append_number(out, mode);
    out += on ? 'h' : 'l';
}

}  // namespace

struct ScreenModel::Impl {
    Impl(int rows, int cols) : primary(rows, cols, Cell{}) {
        vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        // Replies to queries are the view's to give; ours go nowhere.
        vterm_output_set_callback(
            vt, [](const char*, std::size_t, void*) {}, nullptr);
        state = vterm_obtain_state(vt);
        vterm_state_set_callbacks(state, &kCallbacks, this);
        vterm_state_set_unrecognised_fallbacks(state, &kFallbacks, this);
        vterm_state_reset(state, 1);
        default_pen = pen;
        for (Cell& cell : primary.cells) cell = blank_cell(default_pen);
    }
    ~Impl() { vterm_free(vt); }

    Buffer& buffer() { return alternate_active ? *alternate : primary; }
    const Buffer& buffer() const { return alternate_active ? *alternate : primary; }

    static Cell blank_cell(const Pen& pen) {
        Cell cell;
        cell.pen = pen;
        return cell;
    }

    // Keeps wide characters whole at the edges of a changed span [start, end) of a row.
    void fix_edges(Cell* row, int cols, int start, int end) {
        const Cell blank = blank_cell(pen);
        if (start < cols && row[start].width == 0 && (start == 0 || row[start - 1].width != 2)) row[start] = blank;
        if (start > 0 && start <= cols && row[start - 1].width == 2 && (start == cols || row[start].width != 0))
            row[start - 1] = blank;
        if (end > 0 && end <= cols && row[end - 1].width == 2 && (end == cols || row[end].width != 0))
            row[end - 1] = blank;
        if (end > 0 && end < cols && row[end].width == 0 && row[end - 1].width != 2) row[end] = blank;
    }

    void erase_rect(const VTermRect& rect) {
        Buffer& b = buffer();
        const Cell blank = blank_cell(pen);
        const int start = std::clamp(rect.start_col, 0, b.cols);
        const int end = std::clamp(rect.end_col, start, b.cols);
        for (int r = std::max(rect.start_row, 0); r < std::min(rect.end_row, b.rows); ++r) {
            Cell* row = b.row(r);
            std::fill(row + start, row + end, blank);
            fix_edges(row, b.cols, start, end);
        }
    }

    void move_rect(const VTermRect& dest, const VTermRect& src) {
        Buffer& b = buffer();
        const int height = src.end_row - src.start_row;
        const int width = src.end_col - src.start_col;
        if (height <= 0 || width <= 0) return;
        std::vector<Cell> copy(static_cast<std::size_t>(height) * width);
        for (int r = 0; r < height; ++r) {
            const Cell* row = b.row(src.start_row + r);
            std::copy(row + src.start_col, row + src.end_col, copy.begin() + static_cast<std::ptrdiff_t>(r) * width);
        }
        for (int r = 0; r < height; ++r) {
            Cell* row = b.row(dest.start_row + r);
            std::copy(copy.begin() + static_cast<std::ptrdiff_t>(r) * width,
                      copy.begin() + static_cast<std::ptrdiff_t>(r + 1) * width, row + dest.start_col);
            fix_edges(row, b.cols, dest.start_col, dest.start_col + width);
        }
    }

    void scroll_rect(const VTermRect& rect, int downward, int rightward) {
        Buffer& b = buffer();
        const int height = rect.end_row - rect.start_row;
        const int width = rect.end_col - rect.start_col;
        if (std::abs(downward) >= height || std::abs(rightward) >= width) {
            erase_rect(rect);
            return;
        }
        if (rightward == 0 && rect.start_col == 0 && rect.end_col == b.cols) {
            // Whole rows: turn the ring, then clear the rows that came in.
            auto first = b.ring.begin() + rect.start_row;
            auto last = b.ring.begin() + rect.end_row;
            if (downward > 0) {
                std::rotate(first, first + downward, last);
                erase_rect({rect.end_row - downward, rect.end_row, 0, b.cols});
            } else if (downward < 0) {
                std::rotate(first, last + downward, last);
                erase_rect({rect.start_row, rect.start_row - downward, 0, b.cols});
            }
            return;
        }
        VTermRect src = rect;
        VTermRect dest = rect;
        if (downward >= 0) {
            src.start_row += downward;
            dest.end_row -= downward;
        } else {
            src.end_row += downward;
            dest.start_row -= downward;
        }
        if (rightward >= 0) {
            src.start_col += rightward;
            dest.end_col -= rightward;
        } else {
            src.end_col += rightward;
            dest.start_col -= rightward;
        }
        move_rect(dest, src);
        if (downward > 0) erase_rect({rect.end_row - downward, rect.end_row, rect.start_col, rect.end_col});
        if (downward < 0) erase_rect({rect.start_row, rect.start_row - downward, rect.start_col, rect.end_col});
        if (rightward > 0) erase_rect({rect.start_row, rect.end_row, rect.end_col - rightward, rect.end_col});
        if (rightward < 0) erase_rect({rect.start_row, rect.end_row, rect.start_col, rect.start_col - rightward});
    }

    void put_glyph(const VTermGlyphInfo& info, VTermPos pos) {
        Buffer& b = buffer();
        if (pos.row < 0 || pos.row >= b.rows || pos.col < 0 || pos.col >= b.cols) return;
        Cell* row = b.row(pos.row);
        Cell cell;
        for (std::size_t i = 0; i < kCellChars && info.chars[i] != 0; ++i) cell.chars[i] = info.chars[i];
        cell.pen = pen;
        const int width = (info.width == 2 && pos.col + 1 < b.cols) ? 2 : 1;
        cell.width = static_cast<std::uint8_t>(width);
        row[pos.col] = cell;
        if (width == 2) {
            Cell rest;
            rest.chars[0] = kWideRest;
            rest.width = 0;
            rest.pen = pen;
            row[pos.col + 1] = rest;
        }
        fix_edges(row, b.cols, pos.col, pos.col + width);
    }

    static Buffer resized(const Buffer& old, int rows, int cols, int dropped, const Cell& blank, Impl& self) {
        Buffer b(rows, cols, blank);
        const int keep_rows = std::min(rows, old.rows - dropped);
        const int keep_cols = std::min(cols, old.cols);
        for (int r = 0; r < keep_rows; ++r) {
            const Cell* from = old.row(r + dropped);
            Cell* to = b.row(r);
            std::copy(from, from + keep_cols, to);
            self.fix_edges(to, cols, keep_cols, keep_cols);
        }
        return b;
    }

    void resize_to(int rows, int cols, VTermPos* delta) {
        VTermPos at{};
        vterm_state_get_cursorpos(state, &at);
        // The cursor's line stays on screen: rows that no longer fit go from the top.
        const int dropped = std::max(0, at.row - rows + 1);
        const Cell blank = blank_cell(default_pen);
        if (alternate_active) {
            *alternate = resized(*alternate, rows, cols, dropped, blank, *this);
            primary = resized(primary, rows, cols, 0, blank, *this);
        } else {
            primary = resized(primary, rows, cols, dropped, blank, *this);
            if (alternate) *alternate = resized(*alternate, rows, cols, 0, blank, *this);
        }
        if (delta != nullptr) delta->row -= dropped;
    }

    void set_alternate(bool on) {
        if (on == alternate_active) return;
        if (on) {
            const Cell blank = blank_cell(pen);
            if (!alternate) {
                alternate.emplace(primary.rows, primary.cols, blank);
            } else {
                std::fill(alternate->cells.begin(), alternate->cells.end(), blank);
            }
        }
        alternate_active = on;
    }

    static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        static_cast<Impl*>(user)->put_glyph(*info, pos);
        return 1;
    }
    static int on_movecursor(VTermPos, VTermPos, int, void*) { return 1; }
    static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
        static_cast<Impl*>(user)->scroll_rect(rect, downward, rightward);
        return 1;
    }
    static int on_moverect(VTermRect dest, VTermRect src, void* user) {
        static_cast<Impl*>(user)->move_rect(dest, src);
        return 1;
    }
    static int on_erase(VTermRect rect, int, void* user) {
        static_cast<Impl*>(user)->erase_rect(rect);
        return 1;
    }
    static int on_initpen(void* user) {
        auto* self = static_cast<Impl*>(user);
        self->pen = Pen{};
        VTermColor fg, bg;
        vterm_state_get_default_colors(self->state, &fg, &bg);
        self->pen.fg = from_vterm(fg);
        self->pen.bg = from_vterm(bg);
        return 1;
    }
    static int on_setpenattr(VTermAttr attr, VTermValue* value, void* user) {
        Pen& pen = static_cast<Impl*>(user)->pen;
        switch (attr) {
            case VTERM_ATTR_BOLD: pen.bold = value->boolean != 0; break;
            case VTERM_ATTR_UNDERLINE: pen.underline = static_cast<std::uint8_t>(value->number); break;
            case VTERM_ATTR_ITALIC: pen.italic = value->boolean != 0; break;
            case VTERM_ATTR_BLINK: pen.blink = value->boolean != 0; break;
            case VTERM_ATTR_REVERSE: pen.reverse = value->boolean != 0; break;
            case VTERM_ATTR_STRIKE: pen.strike = value->boolean != 0; break;
            case VTERM_ATTR_FONT: pen.font = static_cast<std::uint8_t>(value->number); break;
            case VTERM_ATTR_FOREGROUND: pen.fg = from_vterm(value->color); break;
            case VTERM_ATTR_BACKGROUND: pen.bg = from_vterm(value->color); break;
            default: return 0;
        }
        return 1;
    }
    static int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<Impl*>(user);
        switch (prop) {
            case VTERM_PROP_CURSORVISIBLE: self->cursor.visible = value->boolean != 0; break;
            case VTERM_PROP_CURSORBLINK: self->cursor.blink = value->boolean != 0; break;
            case VTERM_PROP_CURSORSHAPE: self->cursor.shape = value->number; break;
            case VTERM_PROP_ALTSCREEN: self->set_alternate(value->boolean != 0); break;
            case VTERM_PROP_TITLE: self->requests.title = value->string != nullptr ? value->string : ""; break;
            case VTERM_PROP_ICONNAME: self->requests.icon_name = value->string != nullptr ? value->string : ""; break;
            case VTERM_PROP_REVERSE: self->reverse = value->boolean != 0; break;
            default: break;
        }
        return 1;
    }
    static int on_bell(void* user) {
        ++static_cast<Impl*>(user)->requests.bells;
        return 1;
    }
    static int on_resize(int rows, int cols, VTermPos* delta, void* user) {
        static_cast<Impl*>(user)->resize_to(rows, cols, delta);
        return 1;
    }
    static int on_setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }
    static int on_osc(const char* command, std::size_t length, void* user) {
        const std::string_view text(command, length);
        if (text.substr(0, 3) == "52;") ++static_cast<Impl*>(user)->requests.clipboard_sets;
        return 1;
    }

    static constexpr VTermStateCallbacks kCallbacks{on_putglyph, on_movecursor, on_scrollrect, on_moverect,
                                                    on_erase,    on_initpen,    on_setpenattr, on_settermprop,
                                                    on_bell,     on_resize,     on_setlineinfo};
    static constexpr VTermParserCallbacks kFallbacks{nullptr, nullptr, nullptr, nullptr, on_osc, nullptr, nullptr};

    VTerm* vt = nullptr;
    VTermState* state = nullptr;
    Buffer primary;
    std::optional<Buffer> alternate;
    bool alternate_active = false;
    Pen pen;
    Pen default_pen;
    CursorState cursor;
    bool reverse = false;
    ModeScanner scanner;
    ScreenRequests requests;
};

ScreenModel::ScreenModel(int rows, int cols) : impl_(std::make_unique<Impl>(std::max(rows, 1), std::max(cols, 1))) {}
ScreenModel::~ScreenModel() = default;

void ScreenModel::feed(std::string_view text) {
    if (text.empty()) return;
    vterm_input_write(impl_->vt, text.data(), text.size());
    impl_->scanner.feed(text);
}

void ScreenModel::resize(int rows, int cols) {
    rows = std::max(rows, 1);
    cols = std::max(cols, 1);
    if (rows == impl_->primary.rows && cols == impl_->primary.cols) return;
    vterm_set_size(impl_->vt, rows, cols);
}

bool ScreenModel::alternate_screen() const { return impl_->alternate_active; }
int ScreenModel::rows() const { return impl_->primary.rows; }
int ScreenModel::cols() const { return impl_->primary.cols; }
const Cell& ScreenModel::cell(int row, int col) const { return impl_->buffer().row(row)[col]; }
TerminalModes ScreenModel::modes() const { return impl_->scanner.modes(); }
bool ScreenModel::reverse_video() const { return impl_->reverse; }
const ScreenRequests& ScreenModel::requests() const { return impl_->requests; }

CursorState ScreenModel::cursor() const {
    CursorState cursor = impl_->cursor;
    VTermPos at{};
    vterm_state_get_cursorpos(impl_->state, &at);
    cursor.row = at.row;
    cursor.col = at.col;
    return cursor;
}

std::string ScreenModel::row_text(int row) const {
    const Buffer& b = impl_->buffer();
    std::string text;
    const Cell* cells = b.row(row);
    for (int col = 0; col < b.cols; ++col) {
        const Cell& cell = cells[col];
        if (cell.width == 0) continue;
        if (cell.chars[0] == 0) {
            text += ' ';
            continue;
        }
        for (char32_t c : cell.chars) {
            if (c == 0) break;
            utf8::append(text, c);
        }
    }
    return text;
}

std::string ScreenModel::render() const {
    const Impl& m = *impl_;
    const Buffer& b = m.buffer();
    std::string out;
    out.reserve(static_cast<std::size_t>(b.rows) * (b.cols + 16) + 128);
    // Hidden while drawing; plain pen, whole screen as the scroll region, origin at the top left.
    out += "\x1b[?25l\x1b[0m\x1b[r\x1b[?6l\x1b[H\x1b[2J";
    append_mode(out, 5, m.reverse);
    std::optional<Pen> current = m.default_pen;
    for (int r = 0; r < b.rows; ++r) {
        const Cell* row = b.row(r);
        int at = -1;  // the view's cursor column on this row, when known
        for (int col = 0; col < b.cols;) {
            const Cell& cell = row[col];
            if (cell.width == 0) {
                ++col;
                continue;
            }
            if (cell.chars[0] == 0) {
                int end = col + 1;
                while (end < b.cols && row[end].chars[0] == 0 && row[end].pen == cell.pen) ++end;
                if (!(cell.pen == m.default_pen)) {
                    if (at != col) append_position(out, r, col);
                    if (!current || !(*current == cell.pen)) append_pen(out, cell.pen);
                    current = cell.pen;
                    out += "\x1b[";
                    append_number(out, end - col);
                    out += 'X';
                    at = col;
                }
                col = end;
                continue;
            }
            if (at != col) append_position(out, r, col);
            if (!current || !(*current == cell.pen)) append_pen(out, cell.pen);
            current = cell.pen;
            for (char32_t c : cell.chars) {
                if (c == 0) break;
                utf8::append(out, c);
            }
            col += cell.width;
            // After the last column the view waits to wrap; a position is given before the next cell.
            at = col < b.cols ? col : -1;
        }
    }
    append_pen(out, m.pen);
    const TerminalModes modes = m.scanner.modes();
    append_mode(out, 1, modes.cursor_keys);
    out += modes.keypad ? "\x1b=" : "\x1b>";
    append_mode(out, 2004, modes.bracketed_paste);
    append_mode(out, 1004, modes.focus);
    for (int mode : {9, 1000, 1002, 1003}) {
        if (mode != modes.mouse_tracking) append_mode(out, mode, false);
    }
    if (modes.mouse_tracking != 0) append_mode(out, modes.mouse_tracking, true);
    for (int mode : {1005, 1006, 1015}) {
        if (mode != modes.mouse_encoding) append_mode(out, mode, false);
    }
    if (modes.mouse_encoding != 0) append_mode(out, modes.mouse_encoding, true);
    const CursorState cursor = this->cursor();
    out += "\x1b[";
    append_number(out, cursor.shape * 2 - (cursor.blink ? 1 : 0));
    out += " q";
    append_position(out, cursor.row, cursor.col);
    append_mode(out, 25, cursor.visible);
    return out;
}

}  // namespace morvellan_server::terminal::session
