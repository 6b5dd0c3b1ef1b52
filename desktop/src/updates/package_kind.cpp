#include "updates/package_kind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace morvellan::updates {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

// Whether `inner` is `outer` or below it, component by component, both made canonical.
bool lies_under(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    const fs::path a = fs::weakly_canonical(inner, error);
    if (error) return false;
    const fs::path b = fs::weakly_canonical(outer, error);
    if (error) return false;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace

bool runs_from_appimage(const std::optional<fs::path>& appimage, const std::optional<fs::path>& appdir,
                        const fs::path& exe) {
    if (!appimage || !appdir || !appimage->is_absolute() || !appdir->is_absolute()) return false;
    return lies_under(exe, *appdir);
}

bool appimage_can_install(const std::optional<fs::path>& appimage, const std::optional<fs::path>& appdir,
                          const fs::path& exe) {
    if (!runs_from_appimage(appimage, appdir, exe)) return false;
    // A link is judged by the file it leads to, which the installation replaces.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(appimage->c_str(), nullptr), &std::free);
    if (!resolved) return false;
    const fs::path real(resolved.get());
    struct stat file {};
    if (::lstat(real.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    return ::access(real.parent_path().c_str(), W_OK | X_OK) == 0;
}

bool running_appimage() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return false;
    return appimage_can_install(variable("APPIMAGE"), variable("APPDIR"), exe);
}

bool running_from_appimage() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return false;
    return runs_from_appimage(variable("APPIMAGE"), variable("APPDIR"), exe);
}

}  // namespace morvellan::updates
