#include "harness/tools/computer/x_server.h"

#include <png.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "support/first_line.h"

// Xlib last: its macros would rename names of ours.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>
#undef Status

namespace morvellan_test {

namespace process = morvellan_server::system::process;

namespace {

constexpr auto kHangGuard = std::chrono::minutes(1);

::Display* as_display(void* p) { return static_cast<::Display*>(p); }

::Display* open_display(const std::string& name) { return as_display(open_x_display(name)); }

}  // namespace

void* open_x_display(const std::string& name) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::Display* display = XOpenDisplay(name.c_str())) return display;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

XServer::XServer(std::string geometry) {
    process::Command command;
    command.program = "Xvfb";
    // Xvfb resets itself when its last client leaves, and refuses connections while it does; on a
    // loaded machine that outlasts the program's tries to connect. A desktop's server never does.
    command.args = {"-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"};
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    auto child = process::spawn(command);
    if (!child) {
        skip_ = "Xvfb could not start: " + child.error();
        return;
    }
    xvfb_ = std::move(*child);
    const std::string number = first_line(*xvfb_);
    if (number.empty()) {
        skip_ = "Xvfb gave no display number";
        kill();
        return;
    }
    display_ = ":" + number;
    env_.emplace("DISPLAY", display_);
}

XServer::~XServer() { kill(); }

void XServer::kill() {
    if (!xvfb_) return;
    xvfb_->kill_tree(SIGKILL);
    (void)xvfb_->wait();
    xvfb_.reset();
}

Recorder::Recorder(const std::string& display) {
    ::Display* control = open_display(display);
    ::Display* data = open_display(display);
    control_ = control;
    data_ = data;
    if (control == nullptr || data == nullptr) return;
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control, &major, &minor)) return;
    int max = 0;
    XDisplayKeycodes(control, &min_keycode_, &max);
    KeySym* syms = XGetKeyboardMapping(control, static_cast<KeyCode>(min_keycode_), max - min_keycode_ + 1, &per_);
    keysyms_.assign(syms, syms + (max - min_keycode_ + 1) * per_);
    XFree(syms);

    XRecordRange* ranges[2] = {XRecordAllocRange(), XRecordAllocRange()};
    ranges[0]->device_events.first = KeyPress;
    ranges[0]->device_events.last = MotionNotify;
    ranges[0]->core_requests.first = X_ChangeKeyboardMapping;
    ranges[0]->core_requests.last = X_ChangeKeyboardMapping;
    ranges[1]->core_requests.first = X_NoOperation;
    ranges[1]->core_requests.last = X_NoOperation;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control, 0, &clients, 1, ranges, 2);
    XFree(ranges[0]);
    XFree(ranges[1]);
    XSync(control, False);
    if (context_ == 0) return;
    worker_ = std::thread([this, data] {
        XRecordEnableContext(
            data, context_,
            [](XPointer self, XRecordInterceptData* intercepted) {
                if (intercepted->category == XRecordFromServer || intercepted->category == XRecordFromClient)
                    reinterpret_cast<Recorder*>(self)->on_data(intercepted->data, intercepted->category);
                XRecordFreeData(intercepted);
            },
            reinterpret_cast<XPointer>(this));
    });
    // The context is enabled once the thread is in XRecordEnableContext: until then markers go
    // unseen, so send them until one arrives.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (!ready_ && std::chrono::steady_clock::now() < guard) {
        XNoOp(control);
        XSync(control, False);
        std::unique_lock hold(lock_);
        ready_ = changed_.wait_for(hold, std::chrono::milliseconds(200), [&] { return markers_seen_ > 0; });
    }
    take();
}

Recorder::~Recorder() {
    ::Display* control = as_display(control_);
    if (worker_.joinable()) {
        XRecordDisableContext(control, context_);
        XSync(control, False);
        worker_.join();
    }
    if (context_ != 0) XRecordFreeContext(control, context_);
    if (data_ != nullptr) XCloseDisplay(as_display(data_));
    if (control != nullptr) XCloseDisplay(control);
}

void Recorder::on_data(const unsigned char* data, int category) {
    std::lock_guard hold(lock_);
    if (category == XRecordFromClient) {
        if (data[0] == X_NoOperation) {
            ++markers_seen_;
            changed_.notify_all();
        } else if (data[0] == X_ChangeKeyboardMapping) {
            const auto* request = reinterpret_cast<const xChangeKeyboardMappingReq*>(data);
            const auto* syms = reinterpret_cast<const CARD32*>(data + sizeof(xChangeKeyboardMappingReq));
            for (int k = 0; k < request->keyCodes; ++k) {
                const int keycode = request->firstKeyCode + k;
                lent_.push_back(keycode);
                for (int level = 0; level < per_; ++level)
                    keysyms_[(keycode - min_keycode_) * per_ + level] =
                        level < request->keySymsPerKeyCode ? syms[k * request->keySymsPerKeyCode + level] : 0;
            }
        }
        return;
    }
    const auto* event = reinterpret_cast<const xEvent*>(data);
    const int type = event->u.u.type;
    const int detail = event->u.u.detail;
    switch (type) {
        case MotionNotify:
            steps_.push_back("motion " + std::to_string(event->u.keyButtonPointer.rootX) + " " +
                             std::to_string(event->u.keyButtonPointer.rootY));
            break;
        case ButtonPress: steps_.push_back("press " + std::to_string(detail)); break;
        case ButtonRelease: steps_.push_back("release " + std::to_string(detail)); break;
        case KeyPress:
        case KeyRelease: {
            const unsigned long keysym = keysyms_[(detail - min_keycode_) * per_];
            const char* name = keysym != 0 ? XKeysymToString(keysym) : nullptr;
            steps_.push_back(std::string(type == KeyPress ? "key+ " : "key- ") +
                             (name != nullptr ? name : "keycode " + std::to_string(detail)));
            break;
        }
        default: break;
    }
}

std::vector<std::string> Recorder::take() {
    ::Display* control = as_display(control_);
    int seen = 0;
    {
        std::lock_guard hold(lock_);
        seen = markers_seen_;
    }
    XNoOp(control);
    XSync(control, False);
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, kHangGuard, [&] { return markers_seen_ > seen; });
    return std::exchange(steps_, {});
}

std::vector<unsigned long> Recorder::keysyms_of(int keycode) {
    ::Display* control = as_display(control_);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(control, static_cast<KeyCode>(keycode), 1, &per);
    std::vector<unsigned long> out(syms, syms + per);
    XFree(syms);
    return out;
}

std::vector<int> Recorder::lent_keycodes() {
    std::lock_guard hold(lock_);
    return lent_;
}

Painter::Painter(const std::string& display, int width, int height) {
    ::Display* d = open_display(display);
    display_ = d;
    if (d == nullptr) return;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(d, screen);
    const Window window =
        XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    window_ = window;
    XSelectInput(d, window, ExposureMask);
    XMapRaised(d, window);
    XEvent event;
    XWindowEvent(d, window, ExposureMask, &event);
    const auto colour = [&](unsigned short r, unsigned short g, unsigned short b) {
        XColor c{};
        c.red = r;
        c.green = g;
        c.blue = b;
        XAllocColor(d, DefaultColormap(d, screen), &c);
        return c.pixel;
    };
    GC gc = XCreateGC(d, window, 0, nullptr);
    const unsigned long colours[4] = {colour(0xFFFF, 0, 0), colour(0, 0xFFFF, 0), colour(0, 0, 0xFFFF),
                                      colour(0xFFFF, 0xFFFF, 0xFFFF)};
    const int w = width / 2, h = height / 2;
    for (int i = 0; i < 4; ++i) {
        XSetForeground(d, gc, colours[i]);
        XFillRectangle(d, window, gc, (i % 2) * w, (i / 2) * h, static_cast<unsigned>(width - (i % 2) * w),
                       static_cast<unsigned>(height - (i / 2) * h));
    }
    XFreeGC(d, gc);
    XSync(d, False);
    ready_ = true;
}

Painter::~Painter() {
    if (display_ == nullptr) return;
    if (window_ != 0) XDestroyWindow(as_display(display_), window_);
    XCloseDisplay(as_display(display_));
}

std::uint32_t Decoded::pixel(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Decoded decode_png(const std::string& png) {
    Decoded decoded;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return decoded;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return decoded;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba = std::move(pixels);
    return decoded;
}

}  // namespace morvellan_test
