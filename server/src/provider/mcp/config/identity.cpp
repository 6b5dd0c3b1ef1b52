#include "provider/mcp/config/identity.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "folders.h"
#include "json/writer.h"
#include "logging/log.h"
#include "system/fs/folders.h"
#include "system/write_all.h"

namespace morvellan_server::provider::mcp::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::config";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kHashBytes = 8;
constexpr std::string_view kKeyFile = "mcp-identity.key";

void write_map(json::Writer& w, const std::map<std::string, std::string>& values) {
    w.begin_object();
    for (const auto& [key, value] : values) {
        w.key(key);
        w.string(value);
    }
    w.end_object();
}

std::string error_text(int error) { return std::strerror(error); }

// Exactly the key's bytes, from a regular file that is no link.
Result<std::string> read_key_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(std::string(kKeyFile) + ": " + error_text(errno));
    struct stat st {};
    std::string key(kKeyBytes + 1, '\0');
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do got = ::read(fd, key.data(), key.size());
        while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got != static_cast<ssize_t>(kKeyBytes)) return fail(std::string(kKeyFile) + " is not a key");
    key.resize(kKeyBytes);
    return key;
}

struct ProcessKey {
    std::once_flag once;
    std::string key;
};

const std::string& process_key() {
    static ProcessKey k;
    std::call_once(k.once, [] {
        if (sodium_init() < 0) {
            logging::warn(kLogTarget, "the identity key could not be made: libsodium did not start");
        }
        std::string key(kKeyBytes, '\0');
        if (Result<std::string> kept = folders_are_set() ? identity_key(folders().data) : fail("no data folder yet"))
            key = std::move(*kept);
        else {
            randombytes_buf(key.data(), key.size());
            logging::warn(kLogTarget,
                          "MCP server identities use a key of this run only (they change at the next "
                          "launch): " +
                              kept.error());
        }
        k.key = std::move(key);
    });
    return k.key;
}

}  // namespace

std::string identity_text(const McpServer& server) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("args");
    w.begin_array();
    for (const std::string& arg : server.args) w.string(arg);
    w.end_array();
    w.key("command");
    if (server.command)
        w.string(launch_command(server));
    else
        w.null();
    w.key("env");
    write_map(w, server.env);
    w.key("headers");
    write_map(w, server.headers);
    w.key("url");
    if (server.url)
        w.string(*server.url);
    else
        w.null();
    w.end_object();
    return out;
}

Result<std::string> identity_key(const fs::path& folder) {
    if (sodium_init() < 0) return fail("libsodium did not start");
    const fs::path path = folder / kKeyFile;
    // A file of another kind or size in its place is kept, not replaced: the key is refused.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return read_key_file(path);
    if (errno != ENOENT) return fail(std::string(kKeyFile) + ": " + error_text(errno));
    MV_TRY(system::fs::create_private_folders(folder));
    // The key is written whole under a private name and linked into place: a second process
    // either links first (and this one reads its key) or finds the file complete.
    std::array<unsigned char, 8> tag{};
    randombytes_buf(tag.data(), tag.size());
    char hex[2 * tag.size() + 1];
    sodium_bin2hex(hex, sizeof hex, tag.data(), tag.size());
    const fs::path partial = folder / (std::string(".") + std::string(kKeyFile) + "." + hex + ".tmp");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::string(kKeyFile) + ": " + error_text(errno));
    std::string key(kKeyBytes, '\0');
    randombytes_buf(key.data(), key.size());
    const Status written = system::write_all(fd, key);
    const bool synced = written && ::fsync(fd) == 0;
    const std::string problem = !written ? written.error() : synced ? std::string() : error_text(errno);
    ::close(fd);
    if (!synced) {
        ::unlink(partial.c_str());
        return fail(std::string(kKeyFile) + ": " + problem);
    }
    const int linked = ::link(partial.c_str(), path.c_str());
    const int link_error = errno;
    ::unlink(partial.c_str());
    if (linked == 0) return key;
    if (link_error == EEXIST) return read_key_file(path);
    return fail(std::string(kKeyFile) + ": " + error_text(link_error));
}

std::string server_identity(const McpServer& server) {
    const std::string& key = process_key();
    const std::string text = identity_text(server);
    std::array<unsigned char, kHashBytes> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char*>(key.data()), key.size());
    char hex[2 * kHashBytes + 1];
    sodium_bin2hex(hex, sizeof hex, hash.data(), hash.size());
    return std::string(hex, 2 * kHashBytes);
}

}  // namespace morvellan_server::provider::mcp::config
