// write_file and edit_file: whole-file replacements through a temporary beside the real target.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "harness/tools/describe/display_path.h"
#include "harness/tools/files.h"
#include "harness/tools/files/internal/replace.h"
#include "harness/tools/files/internal/texts.h"
#include "system/fs/real_path.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::files {
namespace {

// Replaces the file's content. A read-only file stays refused as an in-place write would be,
// though the rename alone would pass.
Status store(const std::filesystem::path& path, std::initializer_list<std::string_view> pieces, bool exists) {
    const std::filesystem::path target = system::fs::real_target(path.native()).value_or(path.native());
    if (exists && ::access(target.c_str(), W_OK) != 0) return fail(internal::os_failure(path, errno));
    MV_TRY_WITH(internal::replace_file(target, pieces),
                [&](Error e) { return fail(internal::path_failure(path, e.message)); });
    return {};
}

std::string too_large(const std::filesystem::path& path) {
    return path.native() + " is larger than the " + std::to_string(kMaxEditBytes >> 20) +
           " MiB that edit_file edits; change it with a bash command instead";
}

// The whole file as UTF-8 text, when it is no larger than edit_file edits.
Result<std::string> read_text(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(internal::os_failure(path, errno));
    // A folder is refused as the system refuses to read one.
    if (S_ISDIR(info.st_mode)) return fail(internal::os_failure(path, EISDIR));
    auto file = MV_TRY(open_regular(path));
    if (file.size() > kMaxEditBytes) return fail(too_large(path));
    std::string text;
    text.resize(static_cast<std::size_t>(file.size()));
    std::size_t have = 0;
    char more[65536];
    for (;;) {
        char* into = have < text.size() ? text.data() + have : more;
        const std::size_t room = have < text.size() ? text.size() - have : sizeof more;
        const ssize_t got = ::read(file.descriptor(), into, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(internal::os_failure(path, errno));
        }
        if (got == 0) break;
        if (into == more) text.append(more, static_cast<std::size_t>(got));
        have += static_cast<std::size_t>(got);
        // A file that grows while it is read is held to the limit too.
        if (have > kMaxEditBytes) return fail(too_large(path));
    }
    text.resize(have);
    if (const std::size_t bad = utf8::first_invalid(text); bad != std::string::npos) {
        return fail(internal::path_failure(
            path, "stream did not contain valid UTF-8 (invalid byte at offset " + std::to_string(bad) + ")"));
    }
    return text;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text, at, hit - at);
        out += to;
    }
    out.append(text, at);
    return out;
}

// How often the text holds `what`, without overlaps, and where it does first.
struct Occurrences {
    std::size_t count = 0;
    std::size_t first = std::string_view::npos;
};

Occurrences occurrences(std::string_view text, std::string_view what) {
    Occurrences found;
    found.first = text.find(what);
    for (std::size_t at = found.first; at != std::string_view::npos; at = text.find(what, at + what.size())) {
        ++found.count;
    }
    return found;
}

}  // namespace

Result<std::string> write_file(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& root) {
    if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return fail(internal::os_failure(parent, error.value()));
    }
    struct stat info {};
    const bool existed = ::stat(path.c_str(), &info) == 0;
    if (existed && !S_ISREG(info.st_mode)) return fail(internal::not_regular(path));
    MV_TRY(store(path, {content}, existed));
    std::string out = existed ? "Wrote " : "Created ";
    out += describe::display_path(path, root);
    out += " (" + std::to_string(count_lines(content)) + " lines)";
    return out;
}

Result<std::string> edit_file(const std::filesystem::path& path, std::string_view old_string,
                              std::string_view new_string, bool replace_all, const std::filesystem::path& root) {
    if (old_string == new_string) return fail("old_string and new_string are the same");
    const std::string text = MV_TRY(read_text(path));
    const std::string shown = describe::display_path(path, root);
    if (old_string.empty()) {
        if (!text.empty()) return fail("old_string is empty, but the file is not; give the text to replace");
        MV_TRY(store(path, {new_string}, true));
        return "Edited " + shown;
    }
    // Line endings adapt only when the text does not hold old_string as given.
    std::string old_adapted(old_string);
    std::string new_adapted(new_string);
    Occurrences found = occurrences(text, old_adapted);
    if (found.count == 0 && old_string.find('\r') == std::string_view::npos && text.find("\r\n") != std::string::npos) {
        old_adapted = replace_every(old_string, "\n", "\r\n");
        new_adapted = replace_every(new_string, "\n", "\r\n");
        found = occurrences(text, old_adapted);
    }
    const std::size_t count = found.count;
    if (count == 0) return fail("old_string was not found in " + shown + ". Read the file again and match it exactly");
    if (count >= 2 && !replace_all) {
        return fail("old_string appears " + std::to_string(count) + " times in " + shown +
                    "; add surrounding lines to make it unique, or set replace_all");
    }
    if (count == 1) {
        // Written around the one place: no second copy of a large file.
        const std::string_view whole = text;
        MV_TRY(store(path, {whole.substr(0, found.first), new_adapted, whole.substr(found.first + old_adapted.size())},
                     true));
    } else {
        MV_TRY(store(path, {replace_every(text, old_adapted, new_adapted)}, true));
    }
    return count >= 2 ? "Edited " + shown + " (" + std::to_string(count) + " places)" : "Edited " + shown;
}

}  // namespace morvellan_server::harness::tools::files
