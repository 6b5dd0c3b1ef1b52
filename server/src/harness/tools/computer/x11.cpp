// The X11 connection: error and lost-server handlers that turn faults on our connections into
// texts, RandR monitors, XGetImage capture and XTest input.
#include "harness/tools/computer/internal/x11.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib last, and its Status macro undone: it would rename ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace morvellan_server::harness::tools::computer::internal::x11 {

namespace {

struct Fault {
    unsigned char error_code = 0;
    unsigned char request_code = 0;
    unsigned char minor_code = 0;
};

// What the handlers noted for one of our connections; read by its own thread after a sync.
struct Watch {
    ::Display* display = nullptr;
    std::optional<Fault> fault;
    bool lost = false;
};

std::mutex g_lock;
std::vector<Watch*> g_watched;
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

Watch* watched(::Display* display) {
    std::lock_guard hold(g_lock);
    for (Watch* watch : g_watched)
        if (watch->display == display) return watch;
    return nullptr;
}

int on_error(::Display* display, XErrorEvent* event) {
    if (Watch* watch = watched(display)) {
        if (!watch->fault) watch->fault = Fault{event->error_code, event->request_code, event->minor_code};
        return 0;
    }
    XErrorHandler previous = nullptr;
    {
        std::lock_guard hold(g_lock);
        previous = g_previous_error;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

int on_io_error(::Display* display) {
    if (Watch* watch = watched(display)) {
        watch->lost = true;
        return 0;
    }
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard hold(g_lock);
        previous = g_previous_io;
    }
    if (previous != nullptr) return previous(display);
    std::exit(1);  // what Xlib would have done for a connection of someone else's
}

// Xlib calls this instead of exit() once the handler above has returned for our connection.
void on_io_exit(::Display*, void* data) { static_cast<Watch*>(data)->lost = true; }

// Installs our handlers in front of whatever is there now (GTK's, when the window is up); the ones
// found are called for connections that are not ours.
void install_handlers() {
    std::lock_guard hold(g_lock);
    if (XErrorHandler previous = XSetErrorHandler(&on_error); previous != &on_error) g_previous_error = previous;
    if (XIOErrorHandler previous = XSetIOErrorHandler(&on_io_error); previous != &on_io_error) g_previous_io = previous;
}

std::string fault_text(::Display* display, const Fault& fault) {
    char text[256] = {};
    XGetErrorText(display, fault.error_code, text, sizeof text);
    return std::string(text) + " (request " + std::to_string(fault.request_code) + "." +
           std::to_string(fault.minor_code) + ")";
}

constexpr const char* kLost = "the connection to the X server was lost";
constexpr int kOpenAttempts = 100;
constexpr std::chrono::milliseconds kOpenPause{2};

}  // namespace

struct Connection::State {
    ::Display* display = nullptr;
    Watch watch;
    ~State() {
        if (display == nullptr) return;
        if (watch.lost) {
            // Xlib may still hold the display's lock for the thread that met the loss: closing
            // waits on it for ever. The socket is closed, the few bytes of the Display are left.
            ::close(ConnectionNumber(display));
        } else {
            XCloseDisplay(display);
        }
        std::lock_guard hold(g_lock);
        std::erase(g_watched, &watch);
    }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return fail("no X display");
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    install_handlers();
    // A server busy with other clients can refuse a connection for a moment (EAGAIN from the
    // socket): a few tries before giving up.
    ::Display* display = nullptr;
    for (int attempt = 0; attempt < kOpenAttempts && display == nullptr; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kOpenPause);
        display = XOpenDisplay(name);
    }
    if (display == nullptr) return fail(std::string("could not open the X display ") + name);
    auto state = std::make_unique<State>();
    state->display = display;
    state->watch.display = display;
    {
        std::lock_guard hold(g_lock);
        g_watched.push_back(&state->watch);
    }
    XSetIOErrorExitHandler(display, &on_io_exit, &state->watch);
    return Connection(std::move(state));
}

Result<void> Connection::sync() {
    if (!state_->watch.lost) XSync(state_->display, False);
    return faults();
}

Result<void> Connection::faults() {
    Watch& watch = state_->watch;
    if (watch.lost) return fail(kLost);
    if (watch.fault) {
        const Fault fault = *watch.fault;
        watch.fault.reset();
        return fail(fault_text(state_->display, fault));
    }
    return {};
}

Rect Connection::root() const {
    ::Display* d = state_->display;
    const int screen = DefaultScreen(d);
    return {0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
            static_cast<std::uint32_t>(DisplayHeight(d, screen))};
}

Result<std::vector<Rect>> Connection::monitors() {
    ::Display* d = state_->display;
    std::vector<Rect> rects;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor)) {
        MV_TRY(sync());
        return rects;
    }
    if (major < 1 || (major == 1 && minor < 5)) return rects;
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    MV_TRY_WITH(faults(), [&](Error e) {
        if (list != nullptr) XRRFreeMonitors(list);
        return e;
    });
    for (int i = 0; i < count; ++i)
        rects.push_back({list[i].x, list[i].y, static_cast<std::uint32_t>(std::max(list[i].width, 0)),
                         static_cast<std::uint32_t>(std::max(list[i].height, 0))});
    if (list != nullptr) XRRFreeMonitors(list);
    return rects;
}

Result<Picture> Connection::image(const Rect& area) {
    ::Display* d = state_->display;
    const int screen = DefaultScreen(d);
    if (DefaultVisual(d, screen)->c_class != TrueColor && DefaultVisual(d, screen)->c_class != DirectColor)
        return fail("the screen's visual is not TrueColor");
    XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    MV_TRY_WITH(faults(), [&](Error e) {
        if (image != nullptr) XDestroyImage(image);
        return e;
    });
    if (image == nullptr) return fail("XGetImage gave no image");
    ImageLayout layout{static_cast<std::uint32_t>(image->width),
                       static_cast<std::uint32_t>(image->height),
                       image->bytes_per_line,
                       image->bits_per_pixel,
                       image->byte_order == MSBFirst,
                       image->red_mask,
                       image->green_mask,
                       image->blue_mask};
    Picture picture = to_rgba(reinterpret_cast<const unsigned char*>(image->data), layout);
    XDestroyImage(image);
    return picture;
}

bool Connection::has_xtest() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(state_->display, &event_base, &error_base, &major, &minor) != 0;
}

void Connection::motion(std::int32_t x, std::int32_t y) {
    if (!state_->watch.lost) XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
}

void Connection::button(unsigned button, bool press) {
    if (!state_->watch.lost) XTestFakeButtonEvent(state_->display, button, press ? True : False, CurrentTime);
}

void Connection::key(unsigned keycode, bool press) {
    if (!state_->watch.lost) XTestFakeKeyEvent(state_->display, keycode, press ? True : False, CurrentTime);
}

Result<KeyboardMap> Connection::keyboard_map() {
    ::Display* d = state_->display;
    KeyboardMap map;
    XDisplayKeycodes(d, &map.min, &map.max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(map.min), map.max - map.min + 1, &map.per);
    MV_TRY_WITH(faults(), [&](Error e) {
        if (syms != nullptr) XFree(syms);
        return e;
    });
    if (syms == nullptr || map.per <= 0) return fail("the X server gave no keyboard mapping");
    map.keysyms.assign(syms, syms + static_cast<std::size_t>((map.max - map.min + 1) * map.per));
    XFree(syms);
    return map;
}

void Connection::set_keysyms(int keycode, const std::vector<unsigned long>& keysyms) {
    if (state_->watch.lost) return;
    std::vector<KeySym> syms(keysyms.begin(), keysyms.end());
    XChangeKeyboardMapping(state_->display, keycode, static_cast<int>(syms.size()), syms.data(), 1);
}

void* Connection::display() const { return state_->display; }

namespace {

int lowest_bit(unsigned long mask) { return mask == 0 ? 0 : __builtin_ctzl(mask); }

}  // namespace

Picture to_rgba(const unsigned char* data, const ImageLayout& layout) {
    Picture picture;
    picture.width = layout.width;
    picture.height = layout.height;
    picture.rgba.resize(std::size_t{layout.width} * layout.height * 4);
    std::uint8_t* out = picture.rgba.data();
    const bool fast = layout.bits_per_pixel == 32 && !layout.msb_first && layout.red_mask == 0xFF0000 &&
                      layout.green_mask == 0xFF00 && layout.blue_mask == 0xFF;
    if (fast) {
        for (std::uint32_t y = 0; y < layout.height; ++y) {
            const unsigned char* in = data + static_cast<std::ptrdiff_t>(y) * layout.bytes_per_line;
            for (std::uint32_t x = 0; x < layout.width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = 255;
            }
        }
        return picture;
    }
    const int bytes = layout.bits_per_pixel / 8;
    const unsigned long masks[3] = {layout.red_mask, layout.green_mask, layout.blue_mask};
    int shifts[3];
    unsigned long maxima[3];
    for (int c = 0; c < 3; ++c) {
        shifts[c] = lowest_bit(masks[c]);
        maxima[c] = masks[c] >> shifts[c];
    }
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const unsigned char* in = data + static_cast<std::ptrdiff_t>(y) * layout.bytes_per_line;
        for (std::uint32_t x = 0; x < layout.width; ++x, in += bytes, out += 4) {
            unsigned long pixel = 0;
            for (int b = 0; b < bytes; ++b) {
                const unsigned long byte = in[b];
                pixel |= layout.msb_first ? byte << (8 * (bytes - 1 - b)) : byte << (8 * b);
            }
            for (int c = 0; c < 3; ++c) {
                const unsigned long value = (pixel & masks[c]) >> shifts[c];
                out[c] = maxima[c] == 0 ? 0 : static_cast<std::uint8_t>((value * 255 + maxima[c] / 2) / maxima[c]);
            }
            out[3] = 255;
        }
    }
    return picture;
}

Result<std::vector<Screen>> Screens::list_screens() {
    Connection connection = MV_TRY(Connection::open());
    connection_ = std::make_unique<Connection>(std::move(connection));
    rects_ = MV_TRY(connection_->monitors());
    if (rects_.empty()) rects_.push_back(connection_->root());
    std::vector<Screen> screens;
    for (std::size_t i = 0; i < rects_.size(); ++i)
        screens.push_back({Point{rects_[i].x, rects_[i].y}, static_cast<int>(i)});
    return screens;
}

Result<Size> Screens::mode_size(const Screen& screen) {
    const Rect& rect = rects_.at(static_cast<std::size_t>(screen.index));
    return Size{rect.width, rect.height};
}

Result<Picture> Screens::capture(const Screen& screen) {
    if (connection_ == nullptr) return fail("the screens were not listed");
    Result<Picture> picture = connection_->image(rects_.at(static_cast<std::size_t>(screen.index)));
    // Let go of the server before the slow encoding: one that resets when its last client leaves
    // (Xvfb) does that meanwhile rather than in the next capture's connect.
    connection_.reset();
    return picture;
}

}  // namespace morvellan_server::harness::tools::computer::internal::x11
