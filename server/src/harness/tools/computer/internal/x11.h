// A connection of our own to the X server that DISPLAY names, with Xlib kept out of the header
// (its macros would rename our Status and Bool). X errors and a lost server on this connection
// become texts instead of ending the process; other connections keep the handlers they had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/tools/computer/internal/screens.h"
#include "result.h"

namespace morvellan_server::harness::tools::computer::internal::x11 {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The core keyboard mapping: `per` keysyms for each keycode from `min` on.
struct KeyboardMap {
    int min = 0;
    int max = 0;
    int per = 0;
    std::vector<unsigned long> keysyms;
    unsigned long at(int keycode, int level) const {
        return keysyms[static_cast<std::size_t>((keycode - min) * per + level)];
    }
};

class Connection {
public:
    // "no X display" without DISPLAY; "could not open the X display <name>" when it does not answer.
    static Result<Connection> open();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Waits until the server has handled every request sent, then reports the first X error since
    // the last sync ("BadValue (integer parameter out of range for operation)") or a lost server.
    Status sync();
    // The same report without the round trip, for after a request that waited for its reply: Xlib
    // has handled every error up to that request by then.
    Status faults();
    Rect root() const;

    // RandR 1.5's active monitors in the server's order; none when the server lacks RandR 1.5.
    Result<std::vector<Rect>> monitors();
    // The area of the root window as 8-bit RGBA (the pad byte of the X image becomes alpha 255).
    Result<Picture> image(const Rect& area);

    bool has_xtest();
    // Input through XTest, sent without waiting: sync() reports what went wrong.
    void motion(std::int32_t x, std::int32_t y);
    void button(unsigned button, bool press);
    void key(unsigned keycode, bool press);

    Result<KeyboardMap> keyboard_map();
    // Gives the keycode these keysyms (`per` of them, as keyboard_map's).
    void set_keysyms(int keycode, const std::vector<unsigned long>& keysyms);

    // The Display*, for tests that speak Xlib themselves.
    void* display() const;

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The screen layer over X11: RandR monitors, else the root window as the one screen.
// One connection from list_screens to capture, which closes it.
class Screens : public ScreenLayer {
public:
    Result<std::vector<Screen>> list_screens() override;
    Result<Size> mode_size(const Screen& screen) override;
    Result<Picture> capture(const Screen& screen) override;

private:
    std::unique_ptr<Connection> connection_;
    std::vector<Rect> rects_;
};

// An X image's pixels as RGBA: 32-bit pixels with 8-bit masks by a fast path, any other
// TrueColor layout (16-bit 5-6-5 included) through its masks, each channel scaled to 0..255.
struct ImageLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bytes_per_line = 0;
    int bits_per_pixel = 0;
    bool msb_first = false;
    unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;
};
Picture to_rgba(const unsigned char* data, const ImageLayout& layout);

}  // namespace morvellan_server::harness::tools::computer::internal::x11
