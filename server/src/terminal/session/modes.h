// The input modes a program sets that the screen library keeps to itself: cursor keys, keypad,
// bracketed paste, focus and mouse reporting, and whether it may have set scroll margins.
// Followed from the output, across split texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvellan_server::terminal::session {

struct TerminalModes {
    bool cursor_keys = false;      // DECCKM, ?1
    bool keypad = false;           // DECKPAM / DECKPNM
    bool bracketed_paste = false;  // ?2004
    bool focus = false;            // ?1004
    int mouse_tracking = 0;        // 0, or 9, 1000, 1002, 1003
    int mouse_encoding = 0;        // 0, or 1005, 1006, 1015
    bool operator==(const TerminalModes&) const = default;
};

class ModeScanner {
public:
    void feed(std::string_view text);
    // The same as feeding one byte, or the bytes of a CSI after its ESC [ (its final byte last, no
    // byte before it that ends it), for a reader that goes through the output itself.
    void step(char c);
    void csi(std::string_view body);
    bool in_ground() const { return state_ == State::Ground; }
    const TerminalModes& modes() const { return modes_; }
    // Whether a scroll margin may have been set since the last reset; never false while one is.
    bool margins_may_be_set() const { return top_bottom_margins_ || left_right_margins_; }
    // Whether margins at the sides may be set (DECLRMM), which changes what CSI s means.
    bool left_right_margin_mode() const { return left_right_mode_; }
    // Follows margins put back to the whole screen.
    void margins_reset() { top_bottom_margins_ = left_right_margins_ = false; }

private:
    enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, CsiIgnore, String, StringEscape };
    void csi_final(char final_byte);
    // A whole CSI from the ground state, [p, end) after its ESC [ ending with its final byte: false,
    // with nothing changed, when it needs the byte-wise steps.
    bool complete_csi(const char* p, const char* end);
    void set_private(int mode, bool on);

    static constexpr int kMaxParams = 16;
    TerminalModes modes_;
    State state_ = State::Ground;
    bool private_ = false;  // a "?" leader
    bool other_leader_ = false;
    char intermediate_ = 0;  // the last intermediate byte, or 0
    int params_[kMaxParams] = {};
    int count_ = 0;  // parameters begun
    bool bell_ends_string_ = false;
    bool top_bottom_margins_ = false;
    bool left_right_margins_ = false;
    bool left_right_mode_ = false;
};

}  // namespace morvellan_server::terminal::session
