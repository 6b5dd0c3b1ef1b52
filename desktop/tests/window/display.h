// A private X server and session bus for one test process, and a stand-in StatusNotifier watcher
// on that bus: the window tests never touch the machine's own display or bus.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "system/process/process.h"

namespace morvellan_test {

class Display {
public:
    // Starts Xvfb on a free display and dbus-daemon with a bus of its own, points DISPLAY and
    // DBUS_SESSION_BUS_ADDRESS at them and initialises GTK. `skip_reason` is set when it cannot.
    Display();
    ~Display();
    const std::string& skip_reason() const { return skip_; }
    const std::string& bus_address() const { return bus_; }

private:
    std::optional<morvellan_server::system::process::Child> xvfb_, bus_daemon_;
    std::string skip_, bus_;
};

// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, answering that a host is registered,
// served on a worker of its own over its own connection.
class Watcher {
public:
    explicit Watcher(const std::string& bus_address);
    ~Watcher();
    bool ready() const { return owned_; }
    int items_registered() const { return items_.load(); }

private:
    void serve(std::string address);
    std::thread worker_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool owned_ = false;
    bool running_ = false;
    std::atomic<int> items_{0};
};

// Runs the default main context until `done` holds; false when a minute passes first (a hang
// guard, not a measurement).
bool pump_until(const std::function<bool()>& done);

}  // namespace morvellan_test
