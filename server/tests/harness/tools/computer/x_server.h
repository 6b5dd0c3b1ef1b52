// A private Xvfb for one test, a second X client that records what reaches the server (XRecord:
// pointer, buttons and keys, with the keyboard mapping as it stood at each key), and a window of
// known colours.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "system/process/process.h"

namespace morvellan_test {

class XServer {
public:
    // Starts Xvfb on a free display (-displayfd, -nolisten tcp) and points DISPLAY at it.
    explicit XServer(std::string geometry = "640x480x24");
    ~XServer();
    // Why no server could be started; empty when it runs.
    const std::string& skip_reason() const { return skip_; }
    const std::string& display() const { return display_; }
    // SIGKILL to this server only, then reaped.
    void kill();

private:
    std::optional<morvellan_server::system::process::Child> xvfb_;
    std::string skip_, display_;
    std::optional<ScopedEnv> env_;
};

// XOpenDisplay, tried again for a while: a server busy with other clients may refuse a connection
// for a moment. The Display*, or null.
void* open_x_display(const std::string& name);

// What one X client of the test saw arrive at the server, one line a step: "motion 10 20",
// "press 1", "release 1", "key+ Shift_L", "key- a" (keys named by the mapping at that moment).
class Recorder {
public:
    explicit Recorder(const std::string& display);
    ~Recorder();
    bool ready() const { return ready_; }
    // Every step that arrived since the last call; waits (with a hang guard) until the server has
    // handled all requests sent before this call.
    std::vector<std::string> take();
    // The keysyms the server's mapping holds now for the keycode.
    std::vector<unsigned long> keysyms_of(int keycode);
    // The keycodes that were given keysyms while recording.
    std::vector<int> lent_keycodes();

private:
    void on_data(const unsigned char* data, int category);
    void* control_ = nullptr;
    void* data_ = nullptr;
    unsigned long context_ = 0;
    std::thread worker_;
    bool ready_ = false;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> steps_;
    int markers_seen_ = 0;
    int min_keycode_ = 0;
    int per_ = 0;
    std::vector<unsigned long> keysyms_;
    std::vector<int> lent_;
};

// A window over the top-left of the screen in four known colours: red, green, blue and white
// quarters (exact at 16 bits a pixel too).
class Painter {
public:
    Painter(const std::string& display, int width, int height);
    ~Painter();
    bool ready() const { return ready_; }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
    bool ready_ = false;
};

// The PNG's pixels as RGBA, empty when it does not decode.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const;  // 0xRRGGBBAA
};
Decoded decode_png(const std::string& png);

}  // namespace morvellan_test
