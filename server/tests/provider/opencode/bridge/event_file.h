// The bridge's event lines sent to a file of the test's own while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "provider/opencode/bridge.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/process/fd.h"

namespace morvellan_test {

class EventFile {
public:
    EventFile() : fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        morvellan_server::provider::opencode::bridge::set_event_output(fd_.get());
    }
    ~EventFile() { morvellan_server::provider::opencode::bridge::set_event_output(STDOUT_FILENO); }
    EventFile(const EventFile&) = delete;
    EventFile& operator=(const EventFile&) = delete;

    // The lines so far; a last one without its "\n" is marked "partial: ".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = read_file(path_);
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        if (at != text.size()) out.push_back("partial: " + text.substr(at));
        return out;
    }

private:
    std::filesystem::path path_ = test_dir() / "events.jsonl";
    morvellan_server::system::process::Fd fd_;
};

}  // namespace morvellan_test
