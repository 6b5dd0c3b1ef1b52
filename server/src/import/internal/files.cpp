// Reading the other tools' files: regular ones only, with bounds, so a FIFO or a device never waits.
#include "import/internal/files.h"

#include <cerrno>
#include <system_error>

#include "system/fs/read_file.h"
#include "system/os_error.h"
#include "utf8/utf8.h"

namespace morvellan_server::import {

namespace {

constexpr std::string_view kNotRegular = "not a regular file";

}  // namespace

std::string shown(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

Result<system::fs::RegularFile> open_regular(const std::filesystem::path& path) {
    errno = 0;
    auto file = system::fs::open_regular_file(path, system::fs::Links::Follow);
    if (file) return std::move(*file);
    // The open leaves errno as it failed; a file that opened but is no regular one leaves it 0.
    const int error = errno;
    return fail(error != 0 ? system::os_error_text(error) : std::string(kNotRegular));
}

Status read_lines(const std::filesystem::path& path, const std::function<void(std::optional<std::string_view>)>& line) {
    auto file = MV_TRY(open_regular(path));
    return system::fs::read_utf8_lines(file, kMaxLineBytes, line);
}

Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = system::fs::open_regular_file(path, system::fs::Links::Follow);
    if (!file) return fail(std::string(kNotRegular));
    if (file->size() > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
    auto text = system::fs::read_open_file(*file, max_bytes);
    if (!text) return fail("the file changed while it was read");
    if (!utf8::is_valid(*text)) return fail(std::string(system::fs::kNotUtf8));
    return std::move(*text);
}

std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) entries.push_back(*it);
    return entries;
}

}  // namespace morvellan_server::import
