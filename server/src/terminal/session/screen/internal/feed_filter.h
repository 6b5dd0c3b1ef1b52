// Inside the screen model: the feed filter, which takes out of a program's output what the
// screen library must not read, and hands the mode scanner the same bytes in the same pass.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "terminal/session/modes.h"
#include "utf8/utf8.h"

namespace morvellan_server::terminal::session::detail {

// What libvterm 0.1.4 must not read, taken out of the output on its way in (the history and the
// mode scanner keep the text as it came). The filter follows the parser's own states, across texts:
// in UTF-8 mode only ESC [ opens a CSI (a C1 CSI byte is text there), ESC P and ESC ] open strings
// that BEL or ESC \ end, and an ESC anywhere else begins a new sequence.
// - A CSI has room for 16 parameters and the 17th writes past the array: a CSI keeps its leader,
//   its first 16 parameters, its intermediates and its final byte; a parameter keeps its first 18
//   digits after its leading zeros, which its signed long holds.
// - A C1 code point (U+0080-U+009F) in text is of width -1 there and leaves the cursor at column
//   -1, where a tab stop set next writes before its array: it becomes U+FFFD. Its lead byte 0xC2
//   waits, as it does in the decoder, for the next text byte, which controls and whole sequences
//   may come before.
// - A line of double width (DECDWL, DECDHL) on a screen of one column leaves the cursor at column
//   -1 too: it is cancelled there.
// - REP draws the last glyph again and again until the cursor has moved far enough, for ever when
//   that glyph has no width (a combining mark with nothing to combine with): it is cancelled then.
// The mode scanner reads the same bytes in the same pass: while both are between sequences only an
// ESC matters to either, and a common CSI is read once.
class FeedFilter {
public:
    // Hands what libvterm is to read to sink.write(begin, end), in order. sink.glyph_width() is the
    // width of the last glyph drawn from what the sink was handed, set_glyph_width(w) puts it back;
    // sink.columns() is the screen's width.
    template <class Sink>
    void pass(std::string_view text, ModeScanner& scanner, Sink& sink) {
        const char* p = text.data();
        const char* const end = p + text.size();
        const char* kept = p;
        if (partial_size_ != 0) {
            // The rest of the character the last text ended in, handed over with its start.
            while (p < end && partial_size_ < partial_needed_ && is_continuation(*p)) partial_[partial_size_++] = *p++;
            if (partial_size_ < partial_needed_ && p == end) return;
            write(sink, partial_.data(), partial_.data() + partial_size_);
            partial_size_ = 0;
            kept = p;
        }
        Marks marks(p, end);
        while (p < end) {
            if (state_ == State::Normal && scanner.in_ground()) {
                if (held_lead_) {
                    while (p < end && is_control(*p) && *p != kEsc) ++p;
                    if (p == end) break;
                    if (*p != kEsc) {
                        text_byte(kept, p, sink);
                        continue;
                    }
                }
                const char* const at = marks.next(p);
                if (at == end) break;
                if (*at == kLead) {
                    p = at + 1;
                    // Followed by a byte that ends its code point here: nothing to do.
                    if (p < end && !is_control(*p) && !is_c1_tail(*p)) continue;
                    p = at;
                    text_byte(kept, p, sink);
                    continue;
                }
                p = at + 1;
                enter_escape();
                if (p < end && *p == '[') {
                    p = csi(p + 1, end);
                    if (state_ == State::Normal) {
                        // The scanner looks further only at these finals.
                        const char final_byte = p[-1];
                        if (final_byte == 'b') repeat(kept, p - 1, sink);
                        if (final_byte == 'h' || final_byte == 'l' || final_byte == 'r' || final_byte == 's' ||
                            final_byte == 'p')
                            scanner.csi(std::string_view(at + 2, static_cast<std::size_t>(p - at - 2)));
                        continue;
                    }
                }
                for (const char* q = at; q < p; ++q) scanner.step(*q);
                continue;
            }
            scanner.step(*p);
            if (state_ == State::Normal && !is_control(*p)) {
                text_byte(kept, p, sink);
                continue;
            }
            switch (step(static_cast<unsigned char>(*p))) {
                case Action::Keep: break;
                case Action::Drop:
                    write(sink, kept, p);
                    kept = p + 1;
                    break;
                case Action::Repeat: repeat(kept, p, sink); break;
                case Action::Align: {
                    // DECALN fills the screen with E's, which REP does not repeat.
                    write(sink, kept, p);
                    const int width = sink.glyph_width();
                    write(sink, p, p + 1);
                    sink.set_glyph_width(width);
                    kept = p + 1;
                    break;
                }
                case Action::Double:
                    // A line of double width on a screen of one column is of none, and its cursor at
                    // column -1, where a tab stop set next writes before its array.
                    if (sink.columns() >= 2) break;
                    write(sink, kept, p);
                    write(sink, &kCan, &kCan + 1);
                    kept = p + 1;
                    break;
            }
            ++p;
        }
        write(sink, kept, hold_partial(kept, end));
    }

    // Whether the parser is between sequences, and whether it is inside a string.
    bool in_ground() const { return state_ == State::Normal; }
    bool in_string() const { return state_ == State::String || state_ == State::StringEscape; }
    // Follows a CAN written to the parser.
    void cancel() { state_ = State::Normal; }

private:
    static constexpr int kMaxParams = 16;
    // A parameter of more digits (leading zeros aside) overflows the parser's long, whatever its
    // value is taken for.
    static constexpr int kMaxDigits = 18;
    static constexpr char kEsc = 0x1b;
    static constexpr char kCan = 0x18;
    static constexpr char kLead = static_cast<char>(0xC2);  // of U+0080-U+00BF
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    enum class State : std::uint8_t { Normal, Escape, CsiLeader, CsiParams, CsiIntermediate, String, StringEscape };
    enum class Action : std::uint8_t { Keep, Drop, Repeat, Align, Double };

    static bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
    // The second byte of a C1 code point's UTF-8.
    static bool is_c1_tail(char c) {
        return static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9f;
    }

    // The second byte of U+00A0-U+00BF.
    static bool is_plain_tail(char c) {
        return static_cast<unsigned char>(c) >= 0xA0 && static_cast<unsigned char>(c) <= 0xBF;
    }
    static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // Where a character that the text ends in before it is whole begins, held back till the next
    // text, or the end. A text that begins with a byte of 0x80 or more goes to another decoder
    // than one that begins with a smaller one, so the halves of one character are given together:
    // the first decoder is left waiting otherwise, and writes one code point past its array when
    // it next reads a character.
    const char* hold_partial(const char* kept, const char* end) {
        if (state_ != State::Normal) return end;
        // The decoder waits for as many bytes as a lead announces, valid or not.
        const std::size_t held =
            utf8::unfinished_tail(std::string_view(kept, static_cast<std::size_t>(end - kept)), utf8::Leads::ByLength);
        if (held == 0) return end;
        const char* const start = end - held;
        partial_size_ = static_cast<int>(held);
        partial_needed_ = static_cast<int>(utf8::announced_length(*start));
        std::memcpy(partial_.data(), start, static_cast<std::size_t>(partial_size_));
        return start;
    }

    template <class Sink>
    static void write(Sink& sink, const char* begin, const char* end) {
        if (end > begin) sink.write(begin, end);
    }

    // A byte the parser hands to the decoder, at p; moves past it.
    template <class Sink>
    void text_byte(const char*& kept, const char*& p, Sink& sink) {
        if (held_lead_) {
            write(sink, kept, p);
            held_lead_ = false;
            if (is_c1_tail(*p)) {
                write(sink, kReplacement.data(), kReplacement.data() + kReplacement.size());
                kept = ++p;
                return;
            }
            write(sink, &kLead, &kLead + 1);
            kept = p;
        }
        if (*p == kLead) {
            write(sink, kept, p);
            held_lead_ = true;
            kept = p + 1;
        }
        ++p;
    }

    // A CSI whose final byte is at `final_byte` and may be REP: cancelled when the glyph it would
    // draw has no width.
    template <class Sink>
    void repeat(const char*& kept, const char* final_byte, Sink& sink) {
        write(sink, kept, final_byte);
        kept = final_byte;
        if (sink.glyph_width() >= 1) return;
        write(sink, &kCan, &kCan + 1);
        kept = final_byte + 1;
    }

    // Counts a digit of the current parameter: true when it is one past those kept.
    bool significant(char digit) {
        if (digit == '0' && digits_ == 0) return false;
        return ++digits_ > kMaxDigits;
    }

    void enter_escape() {
        state_ = State::Escape;
        escape_ = EscapeSoFar::Nothing;
    }

    // The ESCs of a text and its lead bytes 0xC2 but those of U+00A0-U+00BF, found 16 bytes at a
    // time. Sequences come every few
    // bytes in coloured output, where a call to memchr costs more than the search, and the next ESC
    // of a block is known before the sequence at the last one has been read.
    class Marks {
    public:
        Marks(const char* begin, const char* end) : base_(begin), scanned_(begin), end_(end) {}

        // The first mark from `from` on, or the end; `from` never goes back.
        const char* next(const char* from) {
            for (;;) {
                while (mask_ != 0) {
                    const char* const at = base_ + std::countr_zero(mask_);
                    mask_ &= mask_ - 1;
                    if (at >= from) return at;
                }
                const char* const start = std::max(from, scanned_);
#if defined(__SSE2__)
                if (end_ - start >= 17) {
                    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
                    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + 1));
                    // As signed bytes, 0xA0-0xBF are -96 to -65.
                    const __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(after, _mm_set1_epi8(-97)),
                                                        _mm_cmplt_epi8(after, _mm_set1_epi8(-64)));
                    const __m128i leads = _mm_andnot_si128(plain, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(kLead)));
                    base_ = start;
                    scanned_ = start + 16;
                    mask_ = static_cast<unsigned>(
                        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(kEsc)), leads)));
                    continue;
                }
#endif
                const char* at = start;
                while (at < end_ && *at != kEsc && !(*at == kLead && !(at + 1 < end_ && is_plain_tail(at[1])))) ++at;
                scanned_ = at == end_ ? end_ : at + 1;
                return at;
            }
        }

    private:
        const char* base_;     // the block that mask_ is of
        unsigned mask_ = 0;    // its marks not yet handed out
        const char* scanned_;  // every mark before this is in mask_ or was handed out
        const char* const end_;
    };

    // The common CSI in one go, from the byte after ESC [: where it stopped, with the state for the
    // byte there when that is not past the CSI (the end of the text, a control, the separator that
    // begins a seventeenth parameter, or a CSI that goes wrong).
    const char* csi(const char* p, const char* end) {
#if defined(__SSE2__)
        // Parameters and a final byte within the next 16 bytes: at most 15 separators, so nothing
        // to drop, and the CSI is over.
        if (end - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const auto params = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x2f)), _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x3c)))));
            const auto length = static_cast<std::size_t>(std::countr_one(params));
            if (length < 16 && p[length] >= 0x40 && p[length] <= 0x7e) {
                state_ = State::Normal;
                return p + length + 1;
            }
        }
#endif
        state_ = State::CsiLeader;
        separators_ = 0;
        digits_ = 0;
        while (p < end && *p >= 0x3c && *p <= 0x3f) ++p;
        if (p == end || is_control(*p)) return p;
        state_ = State::CsiParams;
        for (; p < end; ++p) {
            if (*p >= '0' && *p <= '9') {
                if (significant(*p)) break;
                continue;
            }
            if ((*p == ';' || *p == ':') && separators_ < kMaxParams - 1) {
                ++separators_;
                digits_ = 0;
                continue;
            }
            break;
        }
        if (p == end || is_control(*p) || *p == ';' || *p == ':' || (*p >= '0' && *p <= '9')) return p;
        state_ = State::CsiIntermediate;
        while (p < end && *p >= 0x20 && *p <= 0x2f) ++p;
        if (p < end && *p >= 0x40 && *p <= 0x7e) {
            state_ = State::Normal;
            return p + 1;
        }
        return p;
    }

    // Moves on by one byte outside the ground state, or by a control in it.
    Action step(unsigned char c) {
        if (c == 0x00 || c == 0x7f) return Action::Keep;  // ignored everywhere
        if (c == 0x18 || c == 0x1a) {                     // CAN, SUB
            state_ = State::Normal;
            return Action::Keep;
        }
        if (c == 0x1b) {
            if (state_ == State::String) {
                state_ = State::StringEscape;
            } else {
                enter_escape();
            }
            return Action::Keep;
        }
        if (c == 0x07 && state_ == State::String) {
            state_ = State::Normal;
            return Action::Keep;
        }
        if (c < 0x20) return Action::Keep;  // other controls act and leave the sequence as it was
        switch (state_) {
            case State::Normal:
            case State::String: return Action::Keep;
            case State::StringEscape:
                if (c == '\\') {
                    state_ = State::Normal;
                    return Action::Keep;
                }
                enter_escape();
                [[fallthrough]];
            case State::Escape:
                if (c == '[') {
                    state_ = State::CsiLeader;
                    separators_ = 0;
                    digits_ = 0;
                } else if (c == 'P' || c == ']') {
                    state_ = State::String;
                } else if (c >= 0x30 && c <= 0x7e) {
                    state_ = State::Normal;
                    if (escape_ == EscapeSoFar::Hash && c == '8') return Action::Align;
                    if (escape_ == EscapeSoFar::Hash && (c == '3' || c == '4' || c == '6')) return Action::Double;
                } else if (c >= 0x20 && c <= 0x2f) {
                    escape_ = escape_ == EscapeSoFar::Nothing && c == '#' ? EscapeSoFar::Hash : EscapeSoFar::Other;
                }  // else a byte the parser passes over
                return Action::Keep;
            case State::CsiLeader:
                if (c >= 0x3c && c <= 0x3f) return Action::Keep;
                state_ = State::CsiParams;
                [[fallthrough]];
            case State::CsiParams:
                if (c >= '0' && c <= '9')
                    return separators_ == kMaxParams || significant(static_cast<char>(c)) ? Action::Drop : Action::Keep;
                if (c == ';' || c == ':') {
                    digits_ = 0;
                    if (separators_ < kMaxParams) ++separators_;
                    return separators_ == kMaxParams ? Action::Drop : Action::Keep;
                }
                state_ = State::CsiIntermediate;
                [[fallthrough]];
            case State::CsiIntermediate:
                if (c > 0x2f) {
                    state_ = State::Normal;  // the final byte, or the end of a bad CSI
                    if (c == 'b') return Action::Repeat;
                }
                return Action::Keep;
        }
        return Action::Keep;
    }

    State state_ = State::Normal;
    int separators_ = 0;  // of the current CSI, counted up to kMaxParams
    int digits_ = 0;      // of its current parameter, from the first that is not 0
    // The intermediates of an escape sequence so far, for telling DECALN (ESC # 8).
    enum class EscapeSoFar : std::uint8_t { Nothing, Hash, Other };
    EscapeSoFar escape_ = EscapeSoFar::Nothing;
    bool held_lead_ = false;         // a lead byte 0xC2 waits for the next text byte
    std::array<char, 4> partial_{};  // the start of a character cut by the end of the last text
    int partial_size_ = 0;
    int partial_needed_ = 0;  // the character's length
};

}  // namespace morvellan_server::terminal::session::detail
