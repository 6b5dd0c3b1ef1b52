#include "terminal/range/range.h"

#include <cstdint>
#include <string>
#include <system_error>

namespace morvellan_server::terminal::range {
namespace {

std::optional<std::string> link_text(const std::string& path) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

// Whether the pid is a live process running the same executable as we do.
bool runs_our_executable(long pid) {
    if (pid <= 0) return false;
    const auto ours = link_text("/proc/self/exe");
    const auto theirs = link_text("/proc/" + std::to_string(pid) + "/exe");
    return ours && theirs && *ours == *theirs;
}

// Removes the entry itself when it is not a real folder, else everything below it, never following links.
void remove_below(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) return;
    if (status.type() != std::filesystem::file_type::directory) {
        std::filesystem::remove(path, error);
        return;
    }
    std::filesystem::directory_iterator it(path, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

}  // namespace

std::optional<long> run_folder_number(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view number = name.substr(0, dash);
    bool negative = false;
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
        negative = number[0] == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
    return static_cast<long>(value);
}

void sweep_stale_sessions(const std::filesystem::path& cache_folder) {
    const std::filesystem::path folder = cache_folder / "shells";
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        const auto number = run_folder_number(it->path().filename().string());
        if (!number || runs_our_executable(*number)) continue;
        remove_below(it->path());
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

}  // namespace morvellan_server::terminal::range
