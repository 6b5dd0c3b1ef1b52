#include "types/file_media.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "json/record.h"
#include "utf8/utf8.h"

namespace morvellan_server::types {

MV_JSON_ENUM(MediaKind) {
    static const auto d = json::enumeration<MediaKind>({
        {"image", MediaKind::Image},
        {"text", MediaKind::Text},
        {"other", MediaKind::Other},
    });
    return d;
}

MV_JSON_RECORD(FileMedia) {
    static const auto d = json::record<FileMedia>("FileMedia", {
                                                                   json::required<&FileMedia::path>("path"),
                                                                   json::required<&FileMedia::absolute>("absolute"),
                                                                   json::required<&FileMedia::size>("size"),
                                                                   json::required<&FileMedia::kind>("kind"),
                                                               });
    return d;
}

namespace {

constexpr std::array<std::string_view, 9> kImages = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "avif"};
constexpr std::array<std::string_view, 28> kTexts = {
    "rs", "ts",  "tsx", "js", "jsx", "mjs", "cjs", "py",  "go",   "java", "kt",   "swift", "c",   "h",
    "cc", "cpp", "hpp", "cs", "rb",  "php", "sh",  "css", "scss", "json", "toml", "yaml",  "yml", "lock",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

// The path's parts, a leading "/" kept as a part of its own; empty parts and inner "." dropped.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') parts.push_back("/");
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

bool plain_relative(std::string_view path) {
    const auto parts = parts_of(path);
    if (!parts.empty() && (parts.front() == "/" || parts.front() == ".")) return false;
    return std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".." || p == ".git"; });
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& real) {
    return std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first == root.end();
}

}  // namespace

MediaKind media_kind(std::string_view path, std::uint64_t size) {
    const auto parts = parts_of(path);
    const std::string_view name = parts.empty() ? std::string_view() : parts.back();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return MediaKind::Other;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (listed(kImages, ext)) return size <= kImagePreviewLimit ? MediaKind::Image : MediaKind::Other;
    if (listed(kTexts, ext)) return MediaKind::Text;
    return MediaKind::Other;
}

FileMedia file_media(const std::filesystem::path& project, std::string_view path) {
    FileMedia out;
    out.path = std::string(path);
    const std::filesystem::path joined = project / std::filesystem::path(out.path);
    out.absolute = utf8::lossy(joined.string());
    if (!plain_relative(path)) return out;

    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) {
        out.kind = media_kind(path, 0);
        return out;
    }
    if (S_ISDIR(st.st_mode)) return out;

    // A link may lead out of the project: only the real paths tell.
    std::error_code ec;
    const auto root = std::filesystem::canonical(project, ec);
    if (ec) return out;
    const auto real = std::filesystem::canonical(joined, ec);
    if (ec || !inside(root, real)) return out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.kind = media_kind(path, out.size);
    return out;
}

std::vector<FileMedia> file_media(const std::filesystem::path& project, const std::vector<std::string>& paths) {
    std::vector<FileMedia> out;
    const std::size_t n = std::min(paths.size(), kFileMediaLimit);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(file_media(project, paths[i]));
    return out;
}

}  // namespace morvellan_server::types
