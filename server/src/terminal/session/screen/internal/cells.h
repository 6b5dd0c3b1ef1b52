// Inside the screen model: one screen's cells as stored, and the table of the pens they hold.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "terminal/session/screen.h"

namespace morvellan_server::terminal::session::detail {

// A cell as stored, eight bytes so that a large screen stays in cache: its first code point, its
// width and whether its code points are kept beside the cells (combining ones, or a value too
// large for the field), and its pen as an index into the model's pen table.
struct Slot {
    std::uint32_t code = 0;
    std::uint32_t pen = 0;
    bool operator==(const Slot&) const = default;
};

inline constexpr std::uint32_t kCodeMask = 0x1FFFFF;
inline constexpr int kWidthShift = 21;
inline constexpr std::uint32_t kSideChars = 1u << 23;

constexpr std::uint32_t narrow(char32_t c) { return c | (1u << kWidthShift); }
constexpr int width_of(Slot s) { return static_cast<int>((s.code >> kWidthShift) & 3); }
constexpr Slot blank_slot(std::uint32_t pen) { return {narrow(0), pen}; }

// One screen's cells: physical rows, and the ring that maps each visible row to one. A row stores
// the cells before its filled mark and reads as its blank from there on, so erasing to the end of
// a line (the new line of every scroll) writes no cells. The ring is a window over an array twice
// its length, so that a scroll of the whole screen by one line moves the window, not the ring.
struct Buffer {
    using Chars = std::array<char32_t, kCellChars>;

    Buffer(int rows_, int cols_, Slot blank)
        : rows(rows_),
          cols(cols_),
          cells(static_cast<std::size_t>(rows_) * cols_),
          ring(2 * static_cast<std::size_t>(rows_)),
          filled(rows_, 0),
          blanks(rows_, blank) {
        for (int i = 0; i < rows; ++i) ring[i] = i;
    }
    // The physical row of a visible one.
    int physical(int r) const { return ring[top + static_cast<std::size_t>(r)]; }
    std::size_t index(int r, int col) const { return static_cast<std::size_t>(physical(r)) * cols + col; }
    const Slot& at(int r, int col) const {
        const int p = physical(r);
        return col < filled[p] ? cells[static_cast<std::size_t>(p) * cols + col] : blanks[p];
    }
    // The row, its cells before `upto` stored.
    Slot* stored(int r, int upto) {
        const int p = physical(r);
        Slot* row = &cells[static_cast<std::size_t>(p) * cols];
        if (filled[p] < upto) {
            std::fill(row + filled[p], row + upto, blanks[p]);
            filled[p] = upto;
        }
        return row;
    }
    // Blank from the column to the row's end.
    void blank_from(int r, int start, Slot blank) {
        stored(r, start);
        filled[physical(r)] = start;
        blanks[physical(r)] = blank;
    }
    // The visible rows from `start` to the end, a window of the ring.
    int* visible(int start) { return &ring[top + static_cast<std::size_t>(start)]; }
    // The whole screen one line up: its top row comes in at the bottom.
    void scroll_screen() {
        const int gone = ring[top];
        if (top + static_cast<std::size_t>(rows) == ring.size()) {
            std::memmove(ring.data(), ring.data() + top + 1, static_cast<std::size_t>(rows - 1) * sizeof(int));
            top = 0;
            ring[static_cast<std::size_t>(rows) - 1] = gone;
            return;
        }
        ring[top + static_cast<std::size_t>(rows)] = gone;
        ++top;
    }
    void blank_all(Slot blank) {
        std::fill(filled.begin(), filled.end(), 0);
        std::fill(blanks.begin(), blanks.end(), blank);
    }
    // The code points of a cell, 0 after the last.
    Chars chars(int r, int col) const {
        const Slot s = at(r, col);
        if (width_of(s) == 0) return {kWideRest};
        if (s.code & kSideChars) return side.at(index(r, col));
        return {static_cast<char32_t>(s.code & kCodeMask)};
    }
    // Sets the stored cell at the physical index to the glyph's code points.
    void set_chars(std::size_t at, Slot& slot, const std::uint32_t* glyph, int width) {
        const auto w = static_cast<std::uint32_t>(width) << kWidthShift;
        if (glyph[0] <= kCodeMask && (glyph[0] == 0 || glyph[1] == 0)) {
            slot.code = glyph[0] | w;
            return;
        }
        Chars& kept = side[at];
        kept = {};
        for (std::size_t i = 0; i < kCellChars && glyph[i] != 0; ++i) kept[i] = glyph[i];
        slot.code = w | kSideChars;
    }

    int rows;
    int cols;
    std::vector<Slot> cells;
    std::vector<int> ring;  // twice the rows; the visible rows are those from `top` on
    std::size_t top = 0;
    std::vector<int> filled;  // by physical row
    std::vector<Slot> blanks;
    // By physical index, for the cells whose code points do not fit their slot. Entries of cells
    // written since stay until the index is used again, so there are never more than cells.
    std::unordered_map<std::size_t, Chars> side;
};

// The distinct pens in use, each stored once; cells hold their index. Indexes stay put until the
// table is compacted, which keeps only the pens still held and happens once it has grown past
// several times what the screens could hold, so its cost per new pen stays constant.
class PenTable {
public:
    explicit PenTable(const Pen& first) {
        rehash(0);
        intern(first);
    }

    const Pen& operator[](std::uint32_t id) const { return pens_[id]; }
    std::size_t size() const { return pens_.size(); }

    // The pen's index, adding it when new.
    std::uint32_t intern(const Pen& pen) {
        const Key key = key_of(pen);
        const std::size_t mask = index_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            const std::uint32_t id = index_[i];
            if (id == kEmpty) return add(pen, key);
            if (keys_[id] == key) return id;
        }
    }

    // Keeps the pens whose index `keep` reports, renumbered; the new index of each old one, or
    // kEmpty for a pen dropped.
    std::vector<std::uint32_t> compact(const std::vector<bool>& keep) {
        std::vector<std::uint32_t> moved(pens_.size(), kEmpty);
        std::size_t kept = 0;
        for (std::size_t id = 0; id < pens_.size(); ++id) {
            if (!keep[id]) continue;
            moved[id] = static_cast<std::uint32_t>(kept);
            pens_[kept] = pens_[id];
            keys_[kept] = keys_[id];
            ++kept;
        }
        pens_.resize(kept);
        keys_.resize(kept);
        rehash(4 * (kept + 1));
        return moved;
    }

    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

private:
    // A pen's bytes as two words: a pen has no padding, so equal keys are equal pens.
    struct Key {
        std::uint64_t low = 0, high = 0;
        bool operator==(const Key&) const = default;
    };
    static_assert(sizeof(Pen) >= 8 && sizeof(Pen) <= sizeof(Key) && std::has_unique_object_representations_v<Pen>);
    // Two whole words that overlap in the middle: read straight from the pen (a key put together
    // from smaller pieces stalls the load of its second word).
    static Key key_of(const Pen& pen) {
        Key key;
        std::memcpy(&key.low, &pen, 8);
        std::memcpy(&key.high, reinterpret_cast<const unsigned char*>(&pen) + sizeof(Pen) - 8, 8);
        return key;
    }
    // Adds a pen not in the table, the index kept at most half full.
    [[gnu::noinline]] std::uint32_t add(const Pen& pen, const Key& key) {
        const auto id = static_cast<std::uint32_t>(keys_.size());
        pens_.push_back(pen);
        keys_.push_back(key);
        if (index_.size() < 2 * (keys_.size() + 1)) {
            rehash(4 * (keys_.size() + 1));
            return id;
        }
        const std::size_t mask = index_.size() - 1;
        std::size_t i = hash(key) & mask;
        while (index_[i] != kEmpty) i = (i + 1) & mask;
        index_[i] = id;
        return id;
    }
    static std::size_t hash(const Key& key) {
        const std::uint64_t h = (key.low ^ (key.high * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    void rehash(std::size_t slots) {
        std::size_t size = 64;
        while (size < slots) size *= 2;
        index_.assign(size, kEmpty);
        for (std::uint32_t id = 0; id < keys_.size(); ++id) {
            for (std::size_t i = hash(keys_[id]) & (size - 1);; i = (i + 1) & (size - 1)) {
                if (index_[i] == kEmpty) {
                    index_[i] = id;
                    break;
                }
            }
        }
    }

    std::vector<Pen> pens_;
    std::vector<Key> keys_;             // by index
    std::vector<std::uint32_t> index_;  // open addressing, a power of two in size
};

}  // namespace morvellan_server::terminal::session::detail
