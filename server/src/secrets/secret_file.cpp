#include "secrets/secret_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/codec.h"
#include "system/fs/folders.h"
#include "system/os_error.h"
#include "system/uuid.h"
#include "system/write_all.h"
#include "utf8/utf8.h"

namespace morvellan_server::secrets {
namespace {

constexpr std::string_view kSaveFailed = "Could not save the secret: ";

Error save_error(int error_number) { return fail(std::string(kSaveFailed) + system::os_error_text(error_number)); }

// The folder must be a real folder of ours; one left readable by others is closed first.
Status prepare_folder(const std::filesystem::path& folder) {
    MV_TRY_WITH(system::fs::create_private_folders(folder),
                [](Error e) { return fail(std::string(kSaveFailed) + e.message); });
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return save_error(errno);
    if (!S_ISDIR(info.st_mode)) return save_error(ENOTDIR);
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return save_error(errno);
    return {};
}

Status write_synced(int fd, std::string_view secret) {
    MV_TRY_WITH(system::write_all(fd, secret), [](Error e) { return fail(std::string(kSaveFailed) + e.message); });
    if (::fsync(fd) != 0) return save_error(errno);
    return {};
}

// Writes the secret through `fd`, which it closes, then gives the file its name, never over another.
Status write_and_place(int fd, std::string_view secret, const std::filesystem::path& partial,
                       const std::filesystem::path& final_path) {
    const Status written = write_synced(fd, secret);
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    MV_TRY(written);
    if (close_error != 0) return save_error(close_error);
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
        return save_error(errno);
    }
    return {};
}

}  // namespace

std::filesystem::path secrets_folder(const std::filesystem::path& data_folder) { return data_folder / "secrets"; }

Result<std::filesystem::path> save_secret_file(const std::filesystem::path& data_folder, std::string_view secret) {
    const std::filesystem::path folder = secrets_folder(data_folder);
    MV_TRY(prepare_folder(folder));

    const std::string name = system::new_uuid();
    const std::filesystem::path final_path = folder / name;
    const std::filesystem::path partial = folder / (name + ".partial");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return save_error(errno);

    MV_TRY_WITH(write_and_place(fd, secret, partial, final_path), [&](Error e) {
        ::unlink(partial.c_str());
        return e;
    });
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return final_path;
}

std::string tool_result(types::SecretStatus status, const std::optional<std::filesystem::path>& file) {
    json::Value result = json::Value::object();
    if (status == types::SecretStatus::Saved && file) {
        result["file"] = utf8::lossy(file->native());
        result["note"] =
            "Read the file inside the command that needs it and never print it. It is deleted after 24 hours.";
    } else {
        result["note"] = "No secret was saved. Ask again if it is still needed.";
    }
    result["status"] = json::to_value(status);
    return json::write_text(result);
}

}  // namespace morvellan_server::secrets
