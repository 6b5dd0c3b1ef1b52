#include <vterm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "terminal/session/screen.h"
#include "terminal/session/screen/internal/cells.h"
#include "terminal/session/screen/internal/feed_filter.h"
#include "utf8/utf8.h"

namespace morvellan_server::terminal::session {

using detail::blank_slot;
using detail::Buffer;
using detail::FeedFilter;
using detail::kCodeMask;
using detail::kSideChars;
using detail::kWidthShift;
using detail::narrow;
using detail::PenTable;
using detail::Slot;
using detail::width_of;

namespace {

CellColor from_vterm(const VTermColor& color) {
    // The same four bytes, of which an index uses two.
    static_assert(sizeof(VTermColor) == sizeof(CellColor));
    constexpr std::uint32_t kIndexBytes = std::endian::native == std::endian::little ? 0x0000FFFF : 0xFFFF0000;
    auto bytes = std::bit_cast<std::uint32_t>(color);
    if (VTERM_COLOR_IS_INDEXED(&color)) bytes &= kIndexBytes;
    return std::bit_cast<CellColor>(bytes);
}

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
    Impl(int rows, int cols) : pens(Pen{}), primary(rows, cols, blank_slot(0)) {
        vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        // Replies to queries are the view's to give; ours go nowhere.
        vterm_output_set_callback(
            vt, [](const char*, std::size_t, void*) {}, nullptr);
        state = vterm_obtain_state(vt);
        vterm_state_set_callbacks(state, &kCallbacks, this);
        vterm_state_set_unrecognised_fallbacks(state, &kFallbacks, this);
        vterm_state_reset(state, 1);
        default_id = pens.intern(pen);
        default_pen = pen;
        pen_id = default_id;
        pen_dirty = false;
        primary.blank_all(blank_slot(default_id));
    }
    ~Impl() { vterm_free(vt); }

    Buffer& buffer() { return *active; }
    const Buffer& buffer() const { return *active; }

    // The index of the pen in use, added to the table at its first cell after a change.
    std::uint32_t current_pen() {
        if (pen_dirty) refresh_pen();
        return pen_id;
    }
    [[gnu::noinline]] void refresh_pen() {
        // Past what the screens could hold twice over, pens no cell holds any more go.
        const std::size_t live = 2 * static_cast<std::size_t>(primary.rows) * (primary.cols + 1) + 2;
        if (pens.size() >= 2 * live + 256) compact_pens();
        // Most programs go back to the plain pen after each coloured span. A pen has no padding
        // (the table's keys rely on it too), so equal bytes are equal pens.
        pen_id = std::memcmp(&pen, &default_pen, sizeof(Pen)) == 0 ? default_id : pens.intern(pen);
        pen_dirty = false;
    }
    Slot blank() { return blank_slot(current_pen()); }

    template <class Visit>
    static void each_slot(Buffer& b, Visit&& visit) {
        for (int p = 0; p < b.rows; ++p) {
            Slot* row = &b.cells[static_cast<std::size_t>(p) * b.cols];
            for (int col = 0; col < b.filled[p]; ++col) visit(row[col]);
            visit(b.blanks[p]);
        }
    }

    void compact_pens() {
        run.end_here();
        std::vector<bool> keep(pens.size(), false);
        const auto mark = [&](Slot& s) { keep[s.pen] = true; };
        each_slot(primary, mark);
        if (alternate) each_slot(*alternate, mark);
        keep[default_id] = keep[pen_id] = true;
        const std::vector<std::uint32_t> moved = pens.compact(keep);
        const auto renumber = [&](Slot& s) { s.pen = moved[s.pen]; };
        each_slot(primary, renumber);
        if (alternate) each_slot(*alternate, renumber);
        default_id = moved[default_id];
        pen_id = moved[pen_id];
    }

    char32_t first_char(const Buffer& b, int r, int col) const {
        const Slot s = b.at(r, col);
        if (width_of(s) == 0) return kWideRest;
        if (s.code & kSideChars) return b.side.at(b.index(r, col))[0];
        return static_cast<char32_t>(s.code & kCodeMask);
    }

    Cell view(const Buffer& b, int r, int col) const {
        const Slot s = b.at(r, col);
        Cell cell;
        cell.chars = b.chars(r, col);
        cell.width = static_cast<std::uint8_t>(width_of(s));
        cell.pen = pens[s.pen];
        return cell;
    }

    // Keeps wide characters whole at the edges of a changed span [start, end) of a stored row.
    static void fix_edges(Slot* row, int cols, int start, int end, Slot blank) {
        if (start < cols && width_of(row[start]) == 0 && (start == 0 || width_of(row[start - 1]) != 2))
            row[start] = blank;
        if (start > 0 && start <= cols && width_of(row[start - 1]) == 2 && (start == cols || width_of(row[start]) != 0))
            row[start - 1] = blank;
        if (end > 0 && end <= cols && width_of(row[end - 1]) == 2 && (end == cols || width_of(row[end]) != 0))
            row[end - 1] = blank;
        if (end > 0 && end < cols && width_of(row[end]) == 0 && width_of(row[end - 1]) != 2) row[end] = blank;
    }

    // The rectangle cut to the screen; false when nothing is left.
    static bool clip(VTermRect& rect, const Buffer& b) {
        rect.start_row = std::max(rect.start_row, 0);
        rect.end_row = std::min(rect.end_row, b.rows);
        rect.start_col = std::max(rect.start_col, 0);
        rect.end_col = std::min(rect.end_col, b.cols);
        return rect.start_row < rect.end_row && rect.start_col < rect.end_col;
    }

    void erase_rect(VTermRect rect) {
        run.end_here();
        Buffer& b = buffer();
        if (!clip(rect, b)) return;
        const Slot blank = this->blank();
        const int start = rect.start_col;
        const int end = rect.end_col;
        for (int r = rect.start_row; r < rect.end_row; ++r) {
            if (end == b.cols) {
                // To the end of the line: only a wide character cut at the start needs a cell.
                b.blank_from(r, start, blank);
                if (start > 0) {
                    Slot* row = b.stored(r, start);
                    if (width_of(row[start - 1]) == 2) row[start - 1] = blank;
                }
                continue;
            }
            Slot* row = b.stored(r, b.cols);
            std::fill(row + start, row + end, blank);
            fix_edges(row, b.cols, start, end, blank);
        }
    }

    void move_rect(VTermRect dest, VTermRect src) {
        run.end_here();
        Buffer& b = buffer();
        // Both cut alike, so that what is moved stays on the screen.
        const auto cut = [](int& from, int& to, int& length, int limit) {
            const int before = std::max({0, -from, -to});
            from += before;
            to += before;
            length = std::min({length - before, limit - from, limit - to});
        };
        int height = std::min(src.end_row - src.start_row, dest.end_row - dest.start_row);
        int width = std::min(src.end_col - src.start_col, dest.end_col - dest.start_col);
        cut(src.start_row, dest.start_row, height, b.rows);
        cut(src.start_col, dest.start_col, width, b.cols);
        if (height <= 0 || width <= 0) return;
        const Slot blank = this->blank();
        std::vector<Slot> copy(static_cast<std::size_t>(height) * width);
        std::vector<std::pair<std::size_t, Buffer::Chars>> side;
        for (int r = 0; r < height; ++r) {
            const Slot* row = b.stored(src.start_row + r, b.cols) + src.start_col;
            std::copy(row, row + width, copy.begin() + static_cast<std::ptrdiff_t>(r) * width);
            for (int col = 0; col < width; ++col) {
                if (row[col].code & kSideChars)
                    side.emplace_back(static_cast<std::size_t>(r) * width + col,
                                      b.side.at(b.index(src.start_row + r, src.start_col + col)));
            }
        }
        for (const auto& [at, chars] : side) {
            b.side[b.index(dest.start_row + static_cast<int>(at / width),
                           dest.start_col + static_cast<int>(at % width))] = chars;
        }
        for (int r = 0; r < height; ++r) {
            Slot* row = b.stored(dest.start_row + r, b.cols);
            std::copy(copy.begin() + static_cast<std::ptrdiff_t>(r) * width,
                      copy.begin() + static_cast<std::ptrdiff_t>(r + 1) * width, row + dest.start_col);
            fix_edges(row, b.cols, dest.start_col, dest.start_col + width, blank);
        }
    }

    void scroll_rect(VTermRect rect, int downward, int rightward) {
        run.end_here();
        Buffer& b = buffer();
        if (!clip(rect, b)) return;
        const int height = rect.end_row - rect.start_row;
        const int width = rect.end_col - rect.start_col;
        if (std::abs(downward) >= height || std::abs(rightward) >= width) {
            erase_rect(rect);
            return;
        }
        if (rightward == 0 && rect.start_col == 0 && rect.end_col == b.cols) {
            // Whole rows: turn the ring, then clear the rows that came in.
            int* const first = b.visible(rect.start_row);
            int* const last = b.visible(rect.end_row - 1) + 1;
            if (downward == 1 && rect.start_row == 0 && rect.end_row == b.rows) {
                // A line feed at the bottom of the screen, the common case: the window moves.
                b.scroll_screen();
                erase_rect({rect.end_row - 1, rect.end_row, 0, b.cols});
            } else if (downward == 1) {
                const int top = *first;
                std::memmove(first, first + 1, static_cast<std::size_t>(last - first - 1) * sizeof(int));
                *(last - 1) = top;
                erase_rect({rect.end_row - 1, rect.end_row, 0, b.cols});
            } else if (downward > 0) {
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
        const Slot blank = this->blank();
        int& filled = b.filled[b.physical(pos.row)];
        const int width = (info.width == 2 && pos.col + 1 < b.cols) ? 2 : 1;
        const int end = pos.col + width;
        Slot* row = b.stored(pos.row, pos.col);
        Slot& cell = row[pos.col];
        b.set_chars(b.index(pos.row, pos.col), cell, info.chars, width);
        cell.pen = blank.pen;
        if (width == 2) row[pos.col + 1] = {0, blank.pen};
        // Half of a wide character on either side goes with the half that was overwritten.
        if (pos.col > 0 && width_of(row[pos.col - 1]) == 2) row[pos.col - 1] = blank;
        if (end < filled && width_of(row[end]) == 0) row[end] = blank;
        filled = std::max(filled, end);
    }

    Buffer resized(const Buffer& old, int rows, int cols, int dropped, Slot blank, Slot edge) const {
        Buffer b(rows, cols, blank);
        const int keep_rows = std::min(rows, old.rows - dropped);
        const int keep_cols = std::min(cols, old.cols);
        for (int r = 0; r < keep_rows; ++r) {
            Slot* to = b.stored(r, cols);
            for (int col = 0; col < keep_cols; ++col) {
                to[col] = old.at(r + dropped, col);
                if (to[col].code & kSideChars) b.side[b.index(r, col)] = old.side.at(old.index(r + dropped, col));
            }
            fix_edges(to, cols, keep_cols, keep_cols, edge);
        }
        return b;
    }

    void resize_to(int rows, int cols, VTermPos* delta) {
        run.end_here();
        VTermPos at{};
        vterm_state_get_cursorpos(state, &at);
        // The cursor's line stays on screen: rows that no longer fit go from the top.
        const int dropped = std::max(0, at.row - rows + 1);
        const Slot edge = blank();
        const Slot plain = blank_slot(default_id);
        if (alternate_active) {
            *alternate = resized(*alternate, rows, cols, dropped, plain, edge);
            primary = resized(primary, rows, cols, 0, plain, edge);
        } else {
            primary = resized(primary, rows, cols, dropped, plain, edge);
            if (alternate) *alternate = resized(*alternate, rows, cols, 0, plain, edge);
        }
        if (delta != nullptr) delta->row -= dropped;
    }

    void set_alternate(bool on) {
        run.end_here();
        if (on == alternate_active) return;
        if (on) {
            const Slot blank = this->blank();
            if (!alternate) {
                alternate.emplace(primary.rows, primary.cols, blank);
            } else {
                alternate->blank_all(blank);
            }
        }
        alternate_active = on;
        active = on ? &*alternate : &primary;
    }

    void write(std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }

    // What the filter hands on goes to libvterm.
    struct Sink {
        Impl& m;
        void write(const char* begin, const char* end) {
            vterm_input_write(m.vt, begin, static_cast<std::size_t>(end - begin));
        }
        int glyph_width() const { return m.glyph_width; }
        int columns() const { return m.primary.cols; }
        void set_glyph_width(int width) { m.glyph_width = width; }
    };

    void pass(std::string_view text) {
        Sink sink{*this};
        filter.pass(text, scanner, sink);
    }

    // libvterm keeps the scroll margins of a larger screen, and then scrolls rows past its own
    // tables: after a shrink they go back to the whole screen, as in most terminals, before any
    // more output. Inside a string that waits for the string's end (which scrolls nothing); inside
    // another sequence, which might scroll once complete, that sequence is cancelled.
    void reset_margins() {
        if (filter.in_string()) {
            margins_due = true;
            return;
        }
        margins_due = false;
        if (!filter.in_ground()) {
            write("\x18");
            filter.cancel();
            scanner.feed("\x18");
        }
        VTermPos at{};
        vterm_state_get_cursorpos(state, &at);
        // DECSTBM homes the cursor; it is put back where it was.
        std::string sequence = "\x1b[r";
        if (scanner.left_right_margin_mode()) sequence += "\x1b[s";
        append_position(sequence, at.row, at.col);
        write(sequence);
        scanner.margins_reset();
    }

    // A glyph that does not follow the last one, or does with two cells: the common case of one
    // code point of one cell, or of two with room for both, right after the stored cells (so no
    // wide character beside it, a stored wide character's right half being stored too) starts or
    // continues a run, anything else takes the general way.
    [[gnu::noinline]] void place(const VTermGlyphInfo& info, VTermPos pos) {
        if (Run::packed(pos) == run.resume && ((info.chars[0] & ~kCodeMask) | info.chars[1]) == 0 && info.width == 1) {
            // Right after a change of pen: the run goes on in the new one.
            const std::uint32_t id = current_pen();
            if (Run::packed(pos) == run.resume) {  // taking the pen can end the run
                run.pen = id;
                run.pen_bits = std::bit_cast<std::uint64_t>(Slot{narrow(0), id});
                run.next = run.resume;
                run.resume = Run::kNone;
                run.put(info.chars[0], pos.col);
                return;
            }
        }
        const bool continues = Run::packed(pos) == run.next;
        run.end_here();
        Buffer& b = buffer();
        const std::uint32_t c = info.chars[0];
        if (c <= kCodeMask && info.chars[1] == 0 && (info.width == 1 || info.width == 2) &&
            static_cast<unsigned>(pos.row) < static_cast<unsigned>(b.rows) &&
            static_cast<unsigned>(pos.col) < static_cast<unsigned>(b.cols) &&
            (info.width == 1 || pos.col + 1 < b.cols)) {
            int& filled = b.filled[b.physical(pos.row)];
            if (continues || pos.col == filled) {
                if (!continues) {
                    const std::uint32_t id = current_pen();
                    run.cells = &b.cells[b.index(pos.row, 0)];
                    run.filled = &filled;
                    run.stop = Run::packed({pos.row, b.cols});
                    run.pen = id;
                    run.pen_bits = std::bit_cast<std::uint64_t>(Slot{narrow(0), id});
                }
                Slot* cell = run.cells + pos.col;
                const int next = pos.col + info.width;
                if (info.width == 1) {
                    cell[0] = {narrow(c), run.pen};
                } else {
                    cell[0] = {c | (2u << kWidthShift), run.pen};
                    cell[1] = {0, run.pen};
                }
                filled = next;
                if (next < b.cols) run.next = Run::packed({pos.row, next});
                return;
            }
        }
        put_glyph(info, pos);
    }

    static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        static_cast<Impl*>(user)->glyph_width = info->width;
        Run& run = static_cast<Impl*>(user)->run;
        const std::uint32_t c = info->chars[0];
        // One code point (the array always holds the terminating 0) that fits a cell, of one cell:
        // the cell written as one word, the row's mark left to the run's end.
        if (Run::packed(pos) == run.next && ((c & ~kCodeMask) | info->chars[1]) == 0 && info->width == 1) {
            run.put(c, pos.col);
            return 1;
        }
        static_cast<Impl*>(user)->place(*info, pos);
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
        self->pen_dirty = true;
        self->run.pause();
        return 1;
    }
    static int on_setpenattr(VTermAttr attr, VTermValue* value, void* user) {
        auto* self = static_cast<Impl*>(user);
        Pen& pen = self->pen;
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
        self->pen_dirty = true;
        self->run.pause();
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
    PenTable pens;
    Buffer primary;
    std::optional<Buffer> alternate;
    bool alternate_active = false;
    Buffer* active = &primary;  // the alternate while it is active, else the primary
    Pen pen;
    bool pen_dirty = true;  // `pen` changed since `pen_id` was taken
    // Where a glyph goes when it comes right after the last one, on the same row in the same pen
    // with nothing changed in between: the row's next cell, whose column becomes its filled mark
    // when the run ends (at the latest when a text has been fed).
    struct Run {
        // A position as libvterm passes it, in one word: the row, then the column.
        static std::uint64_t packed(VTermPos pos) { return std::bit_cast<std::uint64_t>(pos); }
        static constexpr std::uint64_t kNone = ~std::uint64_t{0};  // no position is (-1, -1)
        // Added to a position, gives the next column's.
        static constexpr std::uint64_t kColumn = std::bit_cast<std::uint64_t>(VTermPos{0, 1});
        static_assert(sizeof(VTermPos) == sizeof(std::uint64_t));

        // Ends the run, its row's mark moved to the run's end. Whatever reads or writes marks or
        // cells outside the run ends it first.
        void end_here() {
            resume = kNone;
            if (next == kNone) return;
            *filled = std::bit_cast<VTermPos>(next).col;
            next = kNone;
        }
        // Writes a narrow glyph of one code point at the next cell, column `col`, and moves on.
        [[gnu::always_inline]] void put(std::uint32_t c, int col) {
            const std::uint64_t cell = pen_bits | std::bit_cast<std::uint64_t>(Slot{c, 0});
            std::memcpy(static_cast<void*>(cells + col), &cell, sizeof cell);
            next += kColumn;
            if (next == stop) end_here();
        }
        // Ends the run at a change of pen; the glyph right after it may take it up in the new pen.
        void pause() {
            if (next == kNone) return;
            *filled = std::bit_cast<VTermPos>(next).col;
            resume = next;
            next = kNone;
        }

        // Where the glyph that continues the run is; the run's row reads as filled up to there.
        std::uint64_t next = kNone;
        std::uint64_t stop = 0;  // the position past the row's last column
        Slot* cells = nullptr;   // the row's
        int* filled = nullptr;   // the row's mark
        std::uint32_t pen = 0;
        std::uint64_t pen_bits = 0;    // a narrow cell of no code point in the run's pen, as one word
        std::uint64_t resume = kNone;  // where the paused run would go on
    };
    Run run;
    std::uint32_t pen_id = 0;
    Pen default_pen;
    std::uint32_t default_id = 0;
    CursorState cursor;
    bool reverse = false;
    ModeScanner scanner;
    FeedFilter filter;
    int glyph_width = 0;       // of the last glyph libvterm drew, the one REP draws again
    bool margins_due = false;  // a shrink came inside a string
    ScreenRequests requests;
};

ScreenModel::ScreenModel(int rows, int cols) : impl_(std::make_unique<Impl>(std::max(rows, 1), std::max(cols, 1))) {}
ScreenModel::~ScreenModel() = default;

void ScreenModel::feed(std::string_view text) {
    if (text.empty()) return;
    Impl& m = *impl_;
    if (m.margins_due) {
        // To the end of the string a byte at a time, then the margins before anything else.
        std::size_t at = 0;
        while (at < text.size() && m.filter.in_string()) m.pass(text.substr(at++, 1));
        text.remove_prefix(at);
        if (!m.filter.in_string()) m.reset_margins();
    }
    if (!text.empty()) m.pass(text);
    m.run.end_here();
}

void ScreenModel::resize(int rows, int cols) {
    rows = std::max(rows, 1);
    cols = std::max(cols, 1);
    const int old_rows = impl_->primary.rows;
    const int old_cols = impl_->primary.cols;
    if (rows == old_rows && cols == old_cols) return;
    vterm_set_size(impl_->vt, rows, cols);
    if ((rows < old_rows || cols < old_cols) && impl_->scanner.margins_may_be_set()) impl_->reset_margins();
}

bool ScreenModel::alternate_screen() const { return impl_->alternate_active; }
int ScreenModel::rows() const { return impl_->primary.rows; }
int ScreenModel::cols() const { return impl_->primary.cols; }
Cell ScreenModel::cell(int row, int col) const { return impl_->view(impl_->buffer(), row, col); }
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
        if (width_of(b.at(row, col)) == 0) continue;
        const Buffer::Chars chars = b.chars(row, col);
        if (chars[0] == 0) {
            text += ' ';
            continue;
        }
        for (char32_t c : chars) {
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
    // Pens are kept once each, so equal indexes are equal pens.
    std::uint32_t current = m.default_id;
    for (int r = 0; r < b.rows; ++r) {
        int at = -1;  // the view's cursor column on this row, when known
        for (int col = 0; col < b.cols;) {
            const Slot cell = b.at(r, col);
            const int width = width_of(cell);
            if (width == 0) {
                ++col;
                continue;
            }
            if (m.first_char(b, r, col) == 0) {
                int end = col + 1;
                while (end < b.cols && m.first_char(b, r, end) == 0 && b.at(r, end).pen == cell.pen) ++end;
                if (cell.pen != m.default_id) {
                    if (at != col) append_position(out, r, col);
                    if (current != cell.pen) append_pen(out, m.pens[cell.pen]);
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
            if (current != cell.pen) append_pen(out, m.pens[cell.pen]);
            current = cell.pen;
            for (char32_t c : b.chars(r, col)) {
                if (c == 0) break;
                utf8::append(out, c);
            }
            col += width;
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
