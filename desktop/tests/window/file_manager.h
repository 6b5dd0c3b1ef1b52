// A stand-in org.freedesktop.FileManager1 on the test's private bus that records ShowItems, or
// holds every call unanswered, served on a worker of its own over its own connection.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvellan_test {

class FileManager {
public:
    struct Shown {
        std::vector<std::string> uris;
        std::string startup_id;
    };
    FileManager(const std::string& bus_address, bool answers);
    ~FileManager();
    bool ready() const { return owned_; }
    std::vector<Shown> shown();
    // From the bus worker: one call, answered at once or held until the stand-in ends.
    void record(Shown shown, GDBusMethodInvocation* invocation);

private:
    void serve(std::string address);
    const bool answers_;
    std::thread worker_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool owned_ = false;
    bool running_ = false;
    std::vector<Shown> shown_;
    std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace morvellan_test
