#include "agents/cli_files.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "skills/launch_dir.h"
#include "system/fs/atomic_write.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// SipHash-1-3 with both keys zero (the keys' xor leaves the constants as they are).
std::uint64_t siphash13(std::string_view bytes) {
    SipState s;
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
        s.compress(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
    }
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool is_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::mutex& files_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string key_folder_name(std::string_view key) {
    std::string bytes(key);
    bytes.push_back(static_cast<char>(0xff));
    std::array<char, 17> out{};
    std::snprintf(out.data(), out.size(), "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
    return std::string(out.data(), 16);
}

Result<fs::path> write_cli_agent_file_in(const fs::path& cli_launch_dir, std::string_view key,
                                         std::string_view file_name, std::string_view text) {
    if (!is_component(file_name)) return fail("Not a file name: " + std::string(file_name));
    const fs::path path = cli_launch_dir / "agents" / key_folder_name(key) / file_name;
    std::lock_guard guard(files_lock());
    MV_TRY(system::fs::write_file_if_changed(path, text));
    return path;
}

Result<fs::path> write_cli_agent_file(std::string_view cli, std::string_view key, std::string_view file_name,
                                      std::string_view text) {
    auto dir = skills::launch_dir(cli);
    if (!dir) return fail("The application's folders are not set");
    return write_cli_agent_file_in(*dir, key, file_name, text);
}

}  // namespace morvellan_server::agents
