#include "terminal/session/modes.h"

#include <cstring>

namespace morvellan_server::terminal::session {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;

}  // namespace

void ModeScanner::set_private(int mode, bool on) {
    switch (mode) {
        case 1: modes_.cursor_keys = on; break;
        case 2004: modes_.bracketed_paste = on; break;
        case 69: left_right_mode_ = on; break;
        case 1004: modes_.focus = on; break;
        case 9:
        case 1000:
        case 1002:
        case 1003:
            if (on) {
                modes_.mouse_tracking = mode;
            } else if (modes_.mouse_tracking == mode) {
                modes_.mouse_tracking = 0;
            }
            break;
        case 1005:
        case 1006:
        case 1015:
            if (on) {
                modes_.mouse_encoding = mode;
            } else if (modes_.mouse_encoding == mode) {
                modes_.mouse_encoding = 0;
            }
            break;
        default: break;
    }
}

void ModeScanner::csi_final(char final_byte) {
    if ((final_byte == 'h' || final_byte == 'l') && private_ && !other_leader_ && intermediate_ == 0) {
        for (int i = 0; i < count_; ++i) set_private(params_[i], final_byte == 'h');
    } else if ((final_byte == 'r' || final_byte == 's') && intermediate_ == 0 && !private_ && !other_leader_) {
        // DECSTBM without parameters is the whole screen; DECSLRM (or a cursor save) may set sides.
        if (final_byte == 'r') {
            top_bottom_margins_ = count_ > 0;
        } else if (count_ > 0) {
            left_right_margins_ = true;
        }
    } else if (final_byte == 'p' && intermediate_ == '!' && !private_ && !other_leader_) {
        // DECSTR: a soft reset puts the keys back to their normal forms.
        modes_.cursor_keys = false;
        modes_.keypad = false;
    }
}

bool ModeScanner::complete_csi(const char* p, const char* end) {
    // Without a leader, of the parameters only whether there are any matters (to the margins),
    // and of the finals only the margins and a soft reset. Anything unusual goes a byte at a time.
    if (p == end || (*p >= 0x3c && *p <= 0x3f)) return false;
    const char* q = p;
    while (q < end && *q >= '0' && *q <= ';') ++q;
    const bool parameters = q > p;
    char intermediate = 0;
    while (q < end && *q >= 0x20 && *q <= 0x2f) intermediate = *q++;
    if (q + 1 != end || *q < 0x40 || *q > 0x7e) return false;
    const char final_byte = *q;
    if (final_byte == 'r' || final_byte == 's' || final_byte == 'p') {
        private_ = other_leader_ = false;
        intermediate_ = intermediate;
        count_ = parameters ? 1 : 0;
        csi_final(final_byte);
    }
    state_ = State::Ground;
    return true;
}

void ModeScanner::csi(std::string_view body) {
    if (state_ == State::Ground) {
        // Only these finals change anything, whatever comes before them.
        const char final_byte = body.empty() ? 0 : body.back();
        if (final_byte != 'h' && final_byte != 'l' && final_byte != 'r' && final_byte != 's' && final_byte != 'p') {
            return;
        }
        if (complete_csi(body.data(), body.data() + body.size())) return;
    }
    step(kEsc);
    step('[');
    for (const char c : body) step(c);
}

void ModeScanner::feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (state_ == State::Ground) {
            const void* esc = std::memchr(p, kEsc, static_cast<std::size_t>(end - p));
            if (esc == nullptr) return;
            p = static_cast<const char*>(esc) + 1;
            state_ = State::Escape;
            if (end - p >= 2 && p[0] == '[') {
                // A whole CSI in one go when it is a common one; its end is its final byte.
                const char* q = p + 1;
                while (q < end && *q >= 0x20 && *q <= 0x3f) ++q;
                if (q < end && *q >= 0x40 && *q <= 0x7e && complete_csi(p + 1, q + 1)) {
                    p = q + 1;
                    continue;
                }
                state_ = State::Escape;
            }
            continue;
        }
        step(*p++);
    }
}

void ModeScanner::step(char c) {
    if (c == kCan || c == kSub) {
        state_ = State::Ground;
        return;
    }
    switch (state_) {
        case State::Ground:
            if (c == kEsc) state_ = State::Escape;
            break;
        case State::Escape:
            if (c == '[') {
                state_ = State::Csi;
                private_ = other_leader_ = false;
                intermediate_ = 0;
                count_ = 0;
                params_[0] = 0;
            } else if (c == ']') {
                state_ = State::String;
                bell_ends_string_ = true;
            } else if (c == 'P' || c == '_' || c == '^' || c == 'X') {
                state_ = State::String;
                bell_ends_string_ = false;
            } else if (c == '=') {
                modes_.keypad = true;
                state_ = State::Ground;
            } else if (c == '>') {
                modes_.keypad = false;
                state_ = State::Ground;
            } else if (c == 'c') {
                modes_ = {};
                top_bottom_margins_ = left_right_margins_ = left_right_mode_ = false;
                state_ = State::Ground;
            } else if (c >= 0x20 && c <= 0x2f) {
                state_ = State::EscapeIntermediate;
            } else if (c == kEsc) {
                state_ = State::Escape;
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                state_ = State::Ground;
            }
            break;
        case State::EscapeIntermediate:
            if (c == kEsc) {
                state_ = State::Escape;
            } else if (static_cast<unsigned char>(c) >= 0x30) {
                state_ = State::Ground;
            }
            break;
        case State::Csi:
        case State::CsiIgnore:
            if (c == kEsc) {
                state_ = State::Escape;
            } else if (c >= '0' && c <= '9') {
                if (intermediate_ != 0) {
                    state_ = State::CsiIgnore;
                } else if (state_ == State::Csi) {
                    if (count_ == 0) count_ = 1;
                    if (count_ <= kMaxParams) {
                        int& value = params_[count_ - 1];
                        if (value < 100000) value = value * 10 + (c - '0');
                    }
                }
            } else if (c == ';' || c == ':') {
                if (count_ == 0) count_ = 1;
                if (count_ < kMaxParams) params_[count_] = 0;
                ++count_;
            } else if (c >= 0x3c && c <= 0x3f) {
                if (count_ > 0 || intermediate_ != 0 || private_ || other_leader_) {
                    state_ = State::CsiIgnore;
                } else if (c == '?') {
                    private_ = true;
                } else {
                    other_leader_ = true;
                }
            } else if (c >= 0x20 && c <= 0x2f) {
                intermediate_ = c;
            } else if (c >= 0x40 && c <= 0x7e) {
                if (state_ == State::Csi) {
                    if (count_ > kMaxParams) count_ = kMaxParams;
                    csi_final(c);
                }
                state_ = State::Ground;
            }
            break;
        case State::String:
            if (c == kEsc) {
                state_ = State::StringEscape;
            } else if (c == kBel && bell_ends_string_) {
                state_ = State::Ground;
            }
            break;
        case State::StringEscape:
            if (c == '\\') {
                state_ = State::Ground;
            } else {
                // Anything else after ESC ends the string and begins a sequence of its own.
                state_ = State::Escape;
                step(c);
            }
            break;
    }
}

}  // namespace morvellan_server::terminal::session
