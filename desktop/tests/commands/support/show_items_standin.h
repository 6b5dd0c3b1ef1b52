// org.freedesktop.FileManager1 on a test's private session bus: answers ShowItems and records the
// URIs it was asked to show, served on a worker of its own over its own connection.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvellan_test {

class ShowItemsStandin {
public:
    explicit ShowItemsStandin(const std::string& bus_address);
    ~ShowItemsStandin();
    ShowItemsStandin(const ShowItemsStandin&) = delete;
    ShowItemsStandin& operator=(const ShowItemsStandin&) = delete;

    // The name is ours on the bus.
    bool ready() const { return owned_; }
    // Every URI of every ShowItems call so far, in order.
    std::vector<std::string> shown();

private:
    void serve(std::string address);
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    std::thread worker_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool owned_ = false;
    std::vector<std::string> shown_;
};

}  // namespace morvellan_test
