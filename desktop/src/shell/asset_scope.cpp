#include "shell/asset_scope.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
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

OpenedAsset open_asset(const AssetScope& scope, std::string_view url) {
    OpenedAsset opened;
    const auto path = path_of(url);
    if (!path) {
        opened.status = 400;
        return opened;
    }
    const auto real = canonical(*path);
    if (!real) return opened;
    if (!scope.allows(*real)) {
        opened.status = 403;
        return opened;
    }
    int raw = -1;
    do {
        raw = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return opened;
    ms::system::process::Fd fd(raw);
    // What was opened must be the allowed file itself, not what a folder swapped on the way leads to.
    struct stat info {};
    char name[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    const ssize_t length = ::readlink(link.c_str(), name, PATH_MAX);
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || length < 0 ||
        std::string_view(name, static_cast<std::size_t>(length)) != *real) {
        opened.status = 403;
        return opened;
    }
    opened.status = 200;
    opened.mime = mime_of(*real);
    opened.fd = std::move(fd);
    opened.size = static_cast<std::uint64_t>(info.st_size);
    return opened;
}

RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
    RangeAnswer whole{200, ByteSpan{0, size}};
    const auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    };
    header = trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size()) return whole;
    for (std::size_t i = 0; i < kUnit.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUnit[i]) return whole;
    }
    const std::string_view spec = trim(header.substr(kUnit.size()));
    const std::size_t dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return whole;
    const auto number = [&](std::string_view text) -> std::optional<std::uint64_t> {
        text = trim(text);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const std::string_view before = trim(spec.substr(0, dash)), after = trim(spec.substr(dash + 1));
    if (before.empty()) {
        // The last N bytes.
        const auto count = number(after);
        if (!count) return whole;
        if (*count == 0 || size == 0) return RangeAnswer{416, {}};
        const std::uint64_t length = std::min(*count, size);
        return RangeAnswer{206, ByteSpan{size - length, length}};
    }
    const auto first = number(before);
    if (!first) return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!after.empty()) {
        const auto given = number(after);
        if (!given || *given < *first) return whole;
        last = std::min(last, *given);
    }
    if (*first >= size) return RangeAnswer{416, {}};
    return RangeAnswer{206, ByteSpan{*first, last - *first + 1}};
}

ServedAsset serve_asset(const AssetScope& scope, std::string_view url,
                        std::optional<std::pair<std::uint64_t, std::uint64_t>> span) {
    ServedAsset served;
    OpenedAsset opened = open_asset(scope, url);
    served.status = opened.status;
    if (opened.status != 200) return served;
    served.size = opened.size;
    ByteSpan taken{0, opened.size};
    if (span) {
        const auto [first, last] = *span;
        if (last < first || first >= opened.size) {
            served.status = 416;
            return served;
        }
        taken = ByteSpan{first, std::min(last, opened.size - 1) - first + 1};
    }
    if (taken.length > kServedLimit) {
        served.status = 413;
        served.error = (span ? "The range asks for " + std::to_string(taken.length) + " bytes"
                             : "The file is " + std::to_string(opened.size) + " bytes") +
                       ", more than the 16 MiB (16777216 bytes) one answer holds: ask for a range of it";
        return served;
    }
    std::string bytes(static_cast<std::size_t>(taken.length), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(opened.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(taken.first + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            served.status = 404;
            return served;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank since its opening gives what it still holds.
    bytes.resize(got);
    served.status = span ? 206 : 200;
    served.mime = std::move(opened.mime);
    served.bytes = std::move(bytes);
    return served;
}

}  // namespace morvellan::shell
