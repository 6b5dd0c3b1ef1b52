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

void ModeScanner::feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (state_ == State::Ground) {
            const void* esc = std::memchr(p, kEsc, static_cast<std::size_t>(end - p));
            if (esc == nullptr) return;
            p = static_cast<const char*>(esc) + 1;
            state_ = State::Escape;
            if (end - p >= 2 && p[0] == '[' && !(p[1] >= 0x3c && p[1] <= 0x3f)) {
                // A whole CSI without a leader: of its parameters only whether there are any
                // matters (to the margins), and of the finals only the margins and a soft reset.
                // Anything unusual is left to the byte-wise steps.
                const char* q = p + 1;
                while (q < end && *q >= '0' && *q <= ';') ++q;
                const bool parameters = q > p + 1;
                char intermediate = 0;
                while (q < end && *q >= 0x20 && *q <= 0x2f) intermediate = *q++;
                if (q < end && *q >= 0x40 && *q <= 0x7e) {
                    private_ = other_leader_ = false;
                    intermediate_ = intermediate;
                    count_ = parameters ? 1 : 0;  // only whether there are any matters here
                    csi_final(*q);
                    state_ = State::Ground;
                    p = q + 1;
                }
            }
            continue;
        }
        const char c = *p++;
        if (c == kCan || c == kSub) {
            state_ = State::Ground;
            continue;
        }
        switch (state_) {
            case State::Ground: break;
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
                    --p;
                }
                break;
        }
    }
}

}  // namespace morvellan_server::terminal::session
