#include "system/fs/attachment.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::fs {
namespace {

// The last component, "." components aside; nothing for a root or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::optional<std::string_view> image_mime_type(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    return std::nullopt;
}

Result<types::Attachment> attachment_for_path(std::string_view path) {
    const std::string owned(path);
    struct stat info {};
    if (::stat(owned.c_str(), &info) != 0) return fail(owned + ": " + os_error_text(errno));
    types::Attachment attachment;
    if (S_ISDIR(info.st_mode))
        attachment.kind = types::AttachmentKind::Folder;
    else if (image_mime_type(path))
        attachment.kind = types::AttachmentKind::Image;
    else
        attachment.kind = types::AttachmentKind::File;
    const auto name = last_component(path);
    attachment.name = utf8::lossy(name ? *name : path);
    attachment.path = owned;
    return attachment;
}

}  // namespace morvellan_server::system::fs
