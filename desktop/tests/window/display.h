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

// One object on a bus under a well-known name, served on a worker of its own over its own
// connection: `call` takes each method call on that worker (it answers it, or keeps it to answer
// later), `property` reads a property.
class BusService {
public:
    using Call = std::function<void(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation)>;
    using Property = std::function<GVariant*(const gchar* property)>;
    BusService(const std::string& bus_address, std::string xml, std::string path, std::string name, Call call,
               Property property = {});
    ~BusService();
    bool ready() const { return owned_; }

private:
    void serve(std::string address);
    const std::string xml_, path_, name_;
    const Call call_;
    const Property property_;
    std::thread worker_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool owned_ = false;
    bool running_ = false;
};

// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, answering that a host is registered.
class Watcher {
public:
    explicit Watcher(const std::string& bus_address);
    bool ready() const { return service_.ready(); }
    int items_registered() const { return items_.load(); }

private:
    std::atomic<int> items_{0};
    BusService service_;
};

// Runs the default main context until `done` holds; false when a minute passes first (a hang
// guard, not a measurement).
bool pump_until(const std::function<bool()>& done);

}  // namespace morvellan_test
