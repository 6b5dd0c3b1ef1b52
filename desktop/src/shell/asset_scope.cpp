#include "shell/asset_scope.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "system/process/fd.h"

namespace morvellan::shell {

namespace ms = morvellan_server;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of an asset URL, unescaped; none for another URL, a broken escape or a NUL byte.
std::optional<std::string> path_of(std::string_view url) {
    if (!url.starts_with(kAssetPrefix)) return std::nullopt;
    std::string_view escaped = url.substr(kAssetPrefix.size() - 1);
    escaped = escaped.substr(0, escaped.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            path += escaped[i];
            continue;
        }
        if (i + 2 >= escaped.size()) return std::nullopt;
        const int high = hex_digit(escaped[i + 1]), low = hex_digit(escaped[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::string mime_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Type {
        std::string_view ext, mime;
    };
    static constexpr Type kTypes[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"svg", "image/svg+xml"},   {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
        {"avif", "image/avif"}, {"pdf", "application/pdf"}, {"mp4", "video/mp4"},   {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},       {"ogg", "audio/ogg"},   {"txt", "text/plain"},
    };
    for (const Type& type : kTypes) {
        if (type.ext == ext) return std::string(type.mime);
    }
    return "application/octet-stream";
}

}  // namespace

std::string asset_url(std::string_view absolute_path) {
    std::string url(kAssetPrefix.substr(0, kAssetPrefix.size() - 1));
    for (const char ch : absolute_path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += ch;
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

ms::Status AssetScope::allow(std::string_view path) {
    const std::string given(path);
    struct stat info {};
    const auto real = canonical(given);
    if (::stat(given.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !real)
        return ms::fail(given + " is no longer there");
    std::lock_guard hold(lock_);
    files_.insert(*real);
    return {};
}

bool AssetScope::allows(const std::string& canonical) const {
    std::lock_guard hold(lock_);
    return files_.contains(canonical);
}

ServedAsset serve_asset(const AssetScope& scope, std::string_view url) {
    ServedAsset served;
    const auto path = path_of(url);
    if (!path) {
        served.status = 400;
        return served;
    }
    const auto real = canonical(*path);
    if (!real) return served;
    if (!scope.allows(*real)) {
        served.status = 403;
        return served;
    }
    int raw = -1;
    do {
        raw = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return served;
    const ms::system::process::Fd fd(raw);
    // What was opened must be the allowed file itself, not what a folder swapped on the way leads to.
    struct stat info {};
    char opened[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    const ssize_t length = ::readlink(link.c_str(), opened, PATH_MAX);
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || length < 0 ||
        std::string_view(opened, static_cast<std::size_t>(length)) != *real) {
        served.status = 403;
        return served;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return served;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    served.status = 200;
    served.mime = mime_of(*real);
    served.bytes = std::move(bytes);
    return served;
}

}  // namespace morvellan::shell
