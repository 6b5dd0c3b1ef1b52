#include "logging/files/rotating_file.h"

#include <sys/stat.h>

#include "system/fs/folders.h"

namespace morvellan_server::logging::files {

namespace fs = std::filesystem;

fs::path numbered_copy(const fs::path& path, int number) {
    fs::path copy = path;
    copy.replace_extension(std::to_string(number) + ".log");
    return copy;
}

void RotatingFile::rotate() {
    std::error_code ec;
    fs::remove(numbered_copy(path(), copies_), ec);
    for (int n = copies_ - 1; n >= 1; --n) fs::rename(numbered_copy(path(), n), numbered_copy(path(), n + 1), ec);
    fs::rename(path(), numbered_copy(path(), 1), ec);
}

void RotatingFile::append(std::string_view line) {
    // The line that passes the limit is still written; the one after it rotates.
    if (file_.is_open() && file_.size() > limit_) file_.close();
    if (!file_.is_open()) {
        // A launch folder removed under us comes back owner-only, like every log folder.
        (void)system::fs::create_private_folders(path().parent_path());
        struct stat st {};
        if (::stat(path().c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit_) rotate();
        if (!file_.open()) return;
    }
    file_.write_line(line);
}

}  // namespace morvellan_server::logging::files
