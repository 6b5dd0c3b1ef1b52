#include "commands/backgrounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "command_table/handler.h"
#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/new_file.h"
#include "server.h"
#include "system/os_error.h"
#include "utf8/case.h"
#include "utf8/utf8.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace fs = std::filesystem;

namespace backgrounds {

namespace {

constexpr std::array<std::string_view, 5> kExtensions = {"png", "jpg", "jpeg", "webp", "gif"};

// The text after the last dot of the final component; none for no dot, a leading dot only, "..",
// or text that is not UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string extension = name.substr(dot + 1);
    if (!ms::utf8::is_valid(extension)) return std::nullopt;
    return ms::utf8::ascii_lower(extension);
}

ms::Status copy_picture(const fs::path& source, const fs::path& copy) {
    // Non-blocking, so a FIFO without a writer cannot hold the thread; a regular file reads the same.
    const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ms::system::os_error(errno);
    struct stat info {};
    ms::Status copied;
    if (::fstat(fd, &info) != 0)
        copied = ms::system::os_error(errno);
    else if (!S_ISREG(info.st_mode))
        copied = ms::fail("the source path is neither a regular file nor a symlink to a regular file");
    else
        copied = support::copy_into_new_file(fd, copy);
    ::close(fd);
    return copied;
}

}  // namespace

ms::Result<std::string> check_background_image(const fs::path& folder, const std::string& path) {
    const std::optional<std::string> extension = extension_of(path);
    bool known = false;
    for (std::string_view e : kExtensions) known = known || (extension && *extension == e);
    if (!known) return ms::fail(path + " is not a PNG, JPEG, WebP or GIF picture");
    MV_TRY(support::make_folder(folder));
    const fs::path copy = support::new_file_name(folder, *extension);
    MV_TRY_WITH(copy_picture(path, copy),
                [&](ms::Error e) { return ms::fail("couldn't copy " + path + ": " + e.message); });
    return ms::utf8::lossy(copy.native());
}

}  // namespace backgrounds

ms::Status register_background_commands(command_table::CommandTable& table) {
    using command_table::arg;
    using command_table::PathText;
    using command_table::state;
    return table.set_body("import_background_image",
                          command_table::handler(state<ms::Server>("server"), arg<PathText>("path"),
                                                 [](const std::shared_ptr<ms::Server>& s, const PathText& path) {
                                                     return support::run_blocking([&] {
                                                         return backgrounds::check_background_image(s->backgrounds_dir,
                                                                                                    path.text);
                                                     });
                                                 }));
}

}  // namespace morvellan::commands
