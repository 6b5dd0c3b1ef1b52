// A stand-in AppImage: a shell script that appends how it was started (its arguments, its pid and
// session) to a marker file and exits. Bytes may follow its last line;
// the shell never reads that far, so the file can be as large as a real AppImage.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/read_file.h"

namespace morvellan::updates {

// `size` pads the file to that many bytes; `also` is more shell to run before the record ends,
// its output recorded too.
inline std::string standin_appimage(const std::filesystem::path& marker, std::string_view tag, std::size_t size = 0,
                                    std::string_view also = {}) {
    std::string script = "#!/bin/sh\n{ echo \"start " + std::string(tag) +
                         " $#\"; echo \"pid $$ $(cut -d' ' -f6 /proc/$$/stat)\"; " + std::string(also) +
                         "\necho end; } >> '" + marker.string() + "'\nexit 0\n";
    if (script.size() < size) script.append(size - script.size(), '#');
    return script;
}

// One start as the marker file holds it.
struct Start {
    std::string tag;
    int args = -1;
    pid_t pid = 0;
    pid_t session = 0;
    std::vector<std::string> also;  // what `also` printed, line by line
};

inline std::vector<Start> read_starts(const std::filesystem::path& marker) {
    std::vector<Start> starts;
    const std::string text = morvellan_test::read_file(marker);
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (line.starts_with("start ")) {
            Start start;
            const std::size_t space = line.rfind(' ');
            start.tag = line.substr(6, space - 6);
            start.args = std::atoi(line.c_str() + space + 1);
            starts.push_back(start);
        } else if (starts.empty()) {
            continue;
        } else if (line.starts_with("pid ")) {
            const std::size_t space = line.rfind(' ');
            starts.back().pid = std::atoi(line.c_str() + 4);
            starts.back().session = std::atoi(line.c_str() + space + 1);
        } else if (line != "end") {
            starts.back().also.push_back(line);
        }
    }
    return starts;
}

// Waits (a hang guard, not a timing) until the marker holds `count` lines `line` ("end": whole
// records; "pid": starts that got as far as their pid).
inline std::vector<Start> wait_starts(const std::filesystem::path& marker, std::size_t count,
                                      std::string_view line = "end") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::string text = "\n" + morvellan_test::read_file(marker);
        const std::string needle = "\n" + std::string(line);
        std::size_t seen = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++seen;
        if (seen >= count || std::chrono::steady_clock::now() >= deadline) return read_starts(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace morvellan::updates
