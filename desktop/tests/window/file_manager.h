// A stand-in org.freedesktop.FileManager1 on the test's private bus that records ShowItems and
// answers it, or holds every call unanswered until it ends.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "window/display.h"

namespace morvellan_test {

class FileManager {
public:
    struct Shown {
        std::vector<std::string> uris;
        std::string startup_id;
    };
    FileManager(const std::string& bus_address, bool answers);
    ~FileManager();
    bool ready() const { return service_.ready(); }
    std::vector<Shown> shown();

private:
    void record(GVariant* parameters, GDBusMethodInvocation* invocation);
    const bool answers_;
    std::mutex lock_;
    std::vector<Shown> shown_;
    std::vector<GDBusMethodInvocation*> held_;
    BusService service_;
};

}  // namespace morvellan_test
