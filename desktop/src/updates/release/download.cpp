// The download: its private folder and file, the progress steps, and the stream through both
// digests to the file, with the checks after it; and the sweep of folders no live process holds.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "system/write_all.h"
#include "updates/release.h"
#include "updates/state.h"

namespace morvellan::updates::release {

namespace fs = std::filesystem;
using morvellan_server::Error;
using morvellan_server::fail;

namespace {

constexpr std::uint64_t kUnknownStep = std::uint64_t{1} << 20;
constexpr std::string_view kSaveFailed = "Could not save the download: ";

std::string errno_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

bool one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The file and its folder go unless `keep` is called.
class Partial {
public:
    Partial(fs::path file, int fd) : file_(std::move(file)), fd_(fd) {}
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial() {
        close();
        if (kept_) return;
        ::unlink(file_.c_str());
        ::rmdir(file_.parent_path().c_str());
    }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void keep() { kept_ = true; }

private:
    fs::path file_;
    int fd_;
    bool kept_ = false;
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Progress::Progress(std::optional<std::uint64_t> total)
    : total_(total), step_(total ? std::max<std::uint64_t>(*total / 100, 1) : kUnknownStep) {}

bool Progress::add(std::uint64_t bytes) {
    downloaded_ += bytes;
    if (downloaded_ / step_ == reported_ / step_) return false;
    reported_ = downloaded_;
    return true;
}

Result<std::string> download_name(std::string_view version, std::string_view url) {
    const std::size_t slash = url.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!one_component(version)) return fail(std::string(kSaveFailed) + "the version is not one file name");
    if (!one_component(piece)) return fail(std::string(kSaveFailed) + "the address does not end in a file name");
    return "morvellan-" + std::string(version) + "-" + std::string(piece);
}

Result<CheckFolder> check_folder(const fs::path& cache) {
    const auto refused = [](std::string why) { return fail(std::string(kSaveFailed) + why); };
    if (cache.empty() || !cache.is_absolute()) return refused("there is no cache folder");
    std::error_code error;
    fs::create_directories(cache, error);
    if (error) return refused("could not make the cache folder: " + error.message());
    const fs::path updates = cache / "updates";
    if (::mkdir(updates.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno_text(errno));
    // Opened without following a link, then checked through the descriptor that was opened.
    const int fd = ::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        if (cause == ELOOP || cause == ENOTDIR) return refused(updates.string() + " is not a folder of this user's");
        return refused(errno_text(cause));
    }
    struct stat info {};
    const bool fetched = ::fstat(fd, &info) == 0;
    if (fetched && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(fd, 0700);
    ::close(fd);
    if (!fetched || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return refused(updates.string() + " is not a folder of this user's");
    // Another process's sweep may take the new folder before it is locked; then a fresh one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string pattern = (updates / "check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return refused(errno_text(errno));
        const int held = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) continue;
        FolderHold hold(new int(held), [](const int* descriptor) {
            ::close(*descriptor);
            delete descriptor;
        });
        struct stat opened {};
        struct stat named {};
        if (::flock(held, LOCK_EX) != 0) return refused(errno_text(errno));
        if (::fstat(held, &opened) == 0 && ::lstat(pattern.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
            opened.st_dev == named.st_dev)
            return CheckFolder{fs::path(pattern), std::move(hold)};
    }
    return refused("the new folder kept being removed");
}

namespace {

// Removes what the open folder holds, then the folder by its name in `parent`.
void remove_open_folder(int parent, const char* name, int folder) {
    DIR* inner = ::fdopendir(folder);
    if (inner == nullptr) {
        ::close(folder);
        return;
    }
    std::vector<std::string> files;
    while (const dirent* item = ::readdir(inner)) {
        const std::string_view file = item->d_name;
        if (file != "." && file != "..") files.emplace_back(file);
    }
    for (const std::string& file : files) ::unlinkat(::dirfd(inner), file.c_str(), 0);
    ::unlinkat(parent, name, AT_REMOVEDIR);
    ::closedir(inner);
}

}  // namespace

void remove_check_folder(const fs::path& folder) {
    const int parent = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    const std::string name = folder.filename().string();
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_open_folder(parent, name.c_str(), fd);
    ::close(parent);
}

void remove_unheld_check_folders(const fs::path& cache, const std::optional<fs::path>& keep) {
    if (cache.empty() || !cache.is_absolute()) return;
    const fs::path updates = cache / "updates";
    DIR* dir = ::opendir(updates.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with("check-") && name.size() == 12) names.emplace_back(name);
    }
    for (const std::string& name : names) {
        if (keep && *keep == updates / name) continue;
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // A live download holds its folder's lock; what no process holds is left over.
        if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        remove_open_folder(::dirfd(dir), name.c_str(), fd);
    }
    ::closedir(dir);
}

Result<std::string> download(http::Client& client, DownloadRequest request, Verifier& verifier,
                             const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_progress) {
    // The folder is this check's own: whatever fails from here leaves neither file nor folder.
    const auto drop_folder = [&](Error e) {
        ::rmdir(request.file.parent_path().c_str());
        return e;
    };
    http::Reply reply = MV_TRY_WITH(open_ok(client, std::move(request.request)), [&](Error e) {
        return drop_folder(fail("The download did not start: " + e.message));
    });
    std::optional<std::uint64_t> declared;
    if (const auto length = reply.header("Content-Length")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(length->c_str(), &end, 10);
        if (errno == 0 && end != length->c_str() && *end == '\0' && (*length)[0] != '-') declared = value;
    }
    const int fd = ::open(request.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return drop_folder(fail(std::string(kSaveFailed) + errno_text(errno)));
    Partial partial(request.file, fd);
    if (declared && *declared > request.cap)
        return fail("The download stopped: the download is larger than " + std::to_string(request.cap) + " bytes");

    std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
    Progress progress(declared);
    std::optional<std::string> stopped;
    const std::uint64_t most = declared ? *declared : request.cap;
    const auto read = reply.read_chunks([&](std::string_view bytes) {
        if (progress.downloaded() + bytes.size() > most) {
            stopped = declared ? "The download stopped: the body is longer than its declared size"
                               : "The download stopped: the download is larger than " + std::to_string(most) + " bytes";
            return false;
        }
        EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
        verifier.update(bytes);
        const Status written = morvellan_server::system::write_all(partial.fd(), bytes);
        if (!written) {
            stopped = std::string(kSaveFailed) + written.error();
            return false;
        }
        if (progress.add(bytes.size())) on_progress(progress.downloaded(), declared);
        return true;
    });
    if (stopped) return fail(*stopped);
    if (!read) return fail("The download stopped: " + read.error());
    if (declared && progress.downloaded() != *declared)
        return fail("The download stopped: the body ended before its declared size");
    if (::fsync(partial.fd()) != 0) return fail(errno_text(errno));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &length);
    std::string hex = state::hex_digest(std::string_view(reinterpret_cast<const char*>(digest), length));
    if (!equal_ignoring_case(hex, request.expected_sha256)) return fail("The download does not match its checksum.");
    MV_TRY(verifier.finish(request.trusted_comment));
    partial.close();
    partial.keep();
    return hex;
}

}  // namespace morvellan::updates::release
