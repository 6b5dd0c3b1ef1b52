#include "terminal/session/screen.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>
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

// One screen's cells: physical rows, and the ring that maps each visible row to one. A row stores
// the cells before its filled mark and reads as its blank from there on, so erasing to the end of
// a line (the new line of every scroll) writes no cells.
struct Buffer {
    Buffer(int rows_, int cols_, const Cell& blank)
        : rows(rows_),
          cols(cols_),
          cells(static_cast<std::size_t>(rows_) * cols_),
          ring(rows_),
          filled(rows_, 0),
          blanks(rows_, blank) {
        for (int i = 0; i < rows; ++i) ring[i] = i;
    }
    const Cell& at(int r, int col) const {
        const int p = ring[r];
        return col < filled[p] ? cells[static_cast<std::size_t>(p) * cols + col] : blanks[p];
    }
    // The row, its cells before `upto` stored.
    Cell* stored(int r, int upto) {
        const int p = ring[r];
        Cell* row = &cells[static_cast<std::size_t>(p) * cols];
        if (filled[p] < upto) {
            std::fill(row + filled[p], row + upto, blanks[p]);
            filled[p] = upto;
        }
        return row;
    }
    // Blank from the column to the row's end.
    void blank_from(int r, int start, const Cell& blank) {
        stored(r, start);
        filled[ring[r]] = start;
        blanks[ring[r]] = blank;
    }
    void blank_all(const Cell& blank) {
        std::fill(filled.begin(), filled.end(), 0);
        std::fill(blanks.begin(), blanks.end(), blank);
    }

    int rows;
    int cols;
    std::vector<Cell> cells;
    std::vector<int> ring;
    std::vector<int> filled;  // by physical row
    std::vector<Cell> blanks;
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

// libvterm 0.1.4 has room for 16 CSI parameters and writes past its array at the 17th. This keeps a
// CSI's leader, its first 16 parameters, its intermediates and its final byte, and drops the rest of
// its parameters. It follows the parser's own states, across texts: in UTF-8 mode only ESC [ opens
// a CSI (a C1 CSI byte is text there), ESC P and ESC ] open strings that BEL or ESC \ end, and an
// ESC anywhere else begins a new sequence.
class ParamLimit {
public:
    // Hands the kept spans of the text to write(const char* begin, const char* end), in order.
    template <class Write>
    void pass(std::string_view text, Write&& write) {
        const char* p = text.data();
        const char* const end = p + text.size();
        const char* kept = p;
        while (p < end) {
            if (state_ == State::Normal) {
                const void* esc = std::memchr(p, 0x1b, static_cast<std::size_t>(end - p));
                if (esc == nullptr) break;
                p = static_cast<const char*>(esc) + 1;
                state_ = State::Escape;
                if (p < end && *p == '[') p = csi(p + 1, end);
                continue;
            }
            if (step(static_cast<unsigned char>(*p))) {
                if (p > kept) write(kept, p);
                kept = p + 1;
            }
            ++p;
        }
        if (end > kept) write(kept, end);
    }

private:
    static constexpr int kMaxParams = 16;
    enum class State : std::uint8_t { Normal, Escape, CsiLeader, CsiParams, CsiIntermediate, String, StringEscape };

    static bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

    // The common CSI in one go, from the byte after ESC [: where it stopped, with the state for the
    // byte there when that is not past the CSI (the end of the text, a control, the separator that
    // begins a seventeenth parameter, or a CSI that goes wrong).
    const char* csi(const char* p, const char* end) {
        state_ = State::CsiLeader;
        separators_ = 0;
        while (p < end && *p >= 0x3c && *p <= 0x3f) ++p;
        if (p == end || is_control(*p)) return p;
        state_ = State::CsiParams;
        for (; p < end; ++p) {
            if (*p >= '0' && *p <= '9') continue;
            if ((*p == ';' || *p == ':') && separators_ < kMaxParams - 1) {
                ++separators_;
                continue;
            }
            break;
        }
        if (p == end || is_control(*p) || *p == ';' || *p == ':') return p;
        state_ = State::CsiIntermediate;
        while (p < end && *p >= 0x20 && *p <= 0x2f) ++p;
        if (p < end && *p >= 0x40 && *p <= 0x7e) {
            state_ = State::Normal;
            return p + 1;
        }
        return p;
    }

    // Moves on by one byte outside the ground state; true when the byte is dropped.
    bool step(unsigned char c) {
        if (c == 0x00 || c == 0x7f) return false;  // ignored everywhere
        if (c == 0x18 || c == 0x1a) {              // CAN, SUB
            state_ = State::Normal;
            return false;
        }
        if (c == 0x1b) {
            state_ = state_ == State::String ? State::StringEscape : State::Escape;
            return false;
        }
        if (c == 0x07 && state_ == State::String) {
            state_ = State::Normal;
            return false;
        }
        if (c < 0x20) return false;  // other controls act and leave the sequence as it was
        switch (state_) {
            case State::Normal:
            case State::String: return false;
            case State::StringEscape:
                if (c == '\\') {
                    state_ = State::Normal;
                    return false;
                }
                [[fallthrough]];
            case State::Escape:
                if (c == '[') {
                    state_ = State::CsiLeader;
                    separators_ = 0;
                } else if (c == 'P' || c == ']') {
                    state_ = State::String;
                } else if (c >= 0x30 && c <= 0x7e) {
                    state_ = State::Normal;
                } else {
                    state_ = State::Escape;  // intermediates, and bytes the parser passes over
                }
                return false;
            case State::CsiLeader:
                if (c >= 0x3c && c <= 0x3f) return false;
                state_ = State::CsiParams;
                [[fallthrough]];
            case State::CsiParams:
                if (c >= '0' && c <= '9') return separators_ == kMaxParams;
                if (c == ';' || c == ':') {
                    if (separators_ < kMaxParams) ++separators_;
                    return separators_ == kMaxParams;
                }
                state_ = State::CsiIntermediate;
                [[fallthrough]];
            case State::CsiIntermediate:
                if (c > 0x2f) state_ = State::Normal;  // the final byte, or the end of a bad CSI
                return false;
        }
        return false;
    }

    State state_ = State::Normal;
    int separators_ = 0;  // of the current CSI, counted up to kMaxParams
};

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
        primary.blank_all(blank_cell(default_pen));
    }
    ~Impl() { vterm_free(vt); }

    Buffer& buffer() { return alternate_active ? *alternate : primary; }
    const Buffer& buffer() const { return alternate_active ? *alternate : primary; }

    static Cell blank_cell(const Pen& pen) {
        Cell cell;
        cell.pen = pen;
        return cell;
    }

    // Keeps wide characters whole at the edges of a changed span [start, end) of a stored row.
    void fix_edges(Cell* row, int cols, int start, int end) {
        if (start < cols && row[start].width == 0 && (start == 0 || row[start - 1].width != 2))
            row[start] = blank_cell(pen);
        if (start > 0 && start <= cols && row[start - 1].width == 2 && (start == cols || row[start].width != 0))
            row[start - 1] = blank_cell(pen);
        if (end > 0 && end <= cols && row[end - 1].width == 2 && (end == cols || row[end].width != 0))
            row[end - 1] = blank_cell(pen);
        if (end > 0 && end < cols && row[end].width == 0 && row[end - 1].width != 2) row[end] = blank_cell(pen);
    }

    void erase_rect(const VTermRect& rect) {
        Buffer& b = buffer();
        const Cell blank = blank_cell(pen);
        const int start = std::clamp(rect.start_col, 0, b.cols);
        const int end = std::clamp(rect.end_col, start, b.cols);
        for (int r = std::max(rect.start_row, 0); r < std::min(rect.end_row, b.rows); ++r) {
            if (end == b.cols) {
                // To the end of the line: only a wide character cut at the start needs a cell.
                b.blank_from(r, start, blank);
                if (start > 0) {
                    Cell* row = b.stored(r, start);
                    if (row[start - 1].width == 2) row[start - 1] = blank;
                }
                continue;
            }
            Cell* row = b.stored(r, b.cols);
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
            const Cell* row = b.stored(src.start_row + r, b.cols);
            std::copy(row + src.start_col, row + src.end_col, copy.begin() + static_cast<std::ptrdiff_t>(r) * width);
        }
        for (int r = 0; r < height; ++r) {
            Cell* row = b.stored(dest.start_row + r, b.cols);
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
        int& filled = b.filled[b.ring[pos.row]];
        const int width = (info.width == 2 && pos.col + 1 < b.cols) ? 2 : 1;
        const int end = pos.col + width;
        Cell* row = b.stored(pos.row, pos.col);
        Cell& cell = row[pos.col];
        std::size_t i = 0;
        for (; i < kCellChars && info.chars[i] != 0; ++i) cell.chars[i] = info.chars[i];
        for (; i < kCellChars; ++i) cell.chars[i] = 0;
        cell.width = static_cast<std::uint8_t>(width);
        cell.pen = pen;
        if (width == 2) {
            Cell& rest = row[pos.col + 1];
            rest.chars = {kWideRest};
            rest.width = 0;
            rest.pen = pen;
        }
        // Half of a wide character on either side goes with the half that was overwritten.
        if (pos.col > 0 && row[pos.col - 1].width == 2) row[pos.col - 1] = blank_cell(pen);
        if (end < filled && row[end].width == 0) row[end] = blank_cell(pen);
        filled = std::max(filled, end);
    }

    static Buffer resized(const Buffer& old, int rows, int cols, int dropped, const Cell& blank, Impl& self) {
        Buffer b(rows, cols, blank);
        const int keep_rows = std::min(rows, old.rows - dropped);
        const int keep_cols = std::min(cols, old.cols);
        for (int r = 0; r < keep_rows; ++r) {
            Cell* to = b.stored(r, cols);
            for (int col = 0; col < keep_cols; ++col) to[col] = old.at(r + dropped, col);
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
                alternate->blank_all(blank);
            }
        }
        alternate_active = on;
    }

    static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        auto* self = static_cast<Impl*>(user);
        Buffer& b = self->buffer();
        if (info->width == 1 && info->chars[1] == 0 && pos.row >= 0 && pos.row < b.rows && pos.col >= 0 &&
            pos.col < b.cols) {
            // The common case: one narrow character right after the stored cells, so no wide
            // character beside it (a stored wide character's right half is stored too).
            const int physical = b.ring[pos.row];
            int& filled = b.filled[physical];
            if (pos.col == filled) {
                Cell& cell = b.cells[static_cast<std::size_t>(physical) * b.cols + pos.col];
                cell = self->pen_cell;
                cell.chars[0] = info->chars[0];
                filled = pos.col + 1;
                return 1;
            }
        }
        self->put_glyph(*info, pos);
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
    Cell pen_cell;  // a narrow cell in the current pen, without a character
    Pen& pen = pen_cell.pen;
    Pen default_pen;
    CursorState cursor;
    bool reverse = false;
    ModeScanner scanner;
    ParamLimit limit;
    ScreenRequests requests;
};

ScreenModel::ScreenModel(int rows, int cols) : impl_(std::make_unique<Impl>(std::max(rows, 1), std::max(cols, 1))) {}
ScreenModel::~ScreenModel() = default;

void ScreenModel::feed(std::string_view text) {
    if (text.empty()) return;
    VTerm* vt = impl_->vt;
    impl_->limit.pass(text, [vt](const char* begin, const char* end) {
        vterm_input_write(vt, begin, static_cast<std::size_t>(end - begin));
    });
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
const Cell& ScreenModel::cell(int row, int col) const { return impl_->buffer().at(row, col); }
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
    for (int col = 0; col < b.cols; ++col) {
        const Cell& cell = b.at(row, col);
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
        int at = -1;  // the view's cursor column on this row, when known
        for (int col = 0; col < b.cols;) {
            const Cell& cell = b.at(r, col);
            if (cell.width == 0) {
                ++col;
                continue;
            }
            if (cell.chars[0] == 0) {
                int end = col + 1;
                while (end < b.cols && b.at(r, end).chars[0] == 0 && b.at(r, end).pen == cell.pen) ++end;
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
