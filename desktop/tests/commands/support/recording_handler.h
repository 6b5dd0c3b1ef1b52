// Recording stand-ins for the programs the opening commands hand things to: GIO's default handler
// for links and for files (a .desktop file that the test's XDG_DATA_HOME names in mimeapps.list),
// and scripts on PATH. Each records the one argument it got, ended by a NUL, in a log of its own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_test {

// A script that appends its first argument and a NUL to `log`.
inline void write_recorder(const std::filesystem::path& script, const std::filesystem::path& log) {
    write_script(script, "printf '%s\\0' \"$1\" >> '" + log.string() + "'\n");
}

// The arguments recorded in `log` so far.
inline std::vector<std::string> recorded(const std::filesystem::path& log) {
    std::vector<std::string> calls;
    const std::string text = std::filesystem::exists(log) ? read_file(log) : "";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        calls.push_back(text.substr(start, end - start));
    return calls;
}

// GIO starts the handler and does not wait for it: the log is polled, with a generous hang guard.
inline std::vector<std::string> wait_recorded(const std::filesystem::path& log, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (recorded(log).size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return recorded(log);
}

// The user's default handlers: links of the four schemes to one recorder (given the URI), plain
// text and folders to another (given the local path).
struct DefaultHandlers {
    std::filesystem::path links = test_dir() / "links.log";
    std::filesystem::path files = test_dir() / "files.log";

    DefaultHandlers() {
        const std::filesystem::path apps = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
        write_recorder(test_dir() / "handlers" / "link", links);
        write_recorder(test_dir() / "handlers" / "file", files);
        write_file(apps / "morvellan-test-links.desktop",
                   "[Desktop Entry]\nType=Application\nName=Links\nExec=" + (test_dir() / "handlers/link").string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                       "x-scheme-handler/tel;\n");
        write_file(apps / "morvellan-test-files.desktop",
                   "[Desktop Entry]\nType=Application\nName=Files\nExec=" + (test_dir() / "handlers/file").string() +
                       " %f\nMimeType=text/plain;inode/directory;\n");
        write_file(apps / "mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/http=morvellan-test-links.desktop\n"
                   "x-scheme-handler/https=morvellan-test-links.desktop\n"
                   "x-scheme-handler/mailto=morvellan-test-links.desktop\n"
                   "x-scheme-handler/tel=morvellan-test-links.desktop\n"
                   "text/plain=morvellan-test-files.desktop\n"
                   "inode/directory=morvellan-test-files.desktop\n");
    }
};

}  // namespace morvellan_test
