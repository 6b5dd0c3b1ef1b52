#include "logging/files/logs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "logging/files/launch_folder.h"
#include "logging/scrub.h"
#include "system/os_error.h"
#include "system/uuid.h"
#include "system/write_all.h"
#include "utf8/utf8.h"

namespace morvellan_server::logging::files {

namespace fs = std::filesystem;

MV_JSON_RECORD(LogChunk) {
    static const auto d = json::record<LogChunk>("LogChunk", {
                                                                 json::required<&LogChunk::text>("text"),
                                                                 json::required<&LogChunk::offset>("offset"),
                                                                 json::required<&LogChunk::reset>("reset"),
                                                             });
    return d;
}

namespace {

constexpr const char* kNoLogs = "There are no logs yet";

void list_into(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // std::string compares bytes as unsigned char, and a prefix sorts first.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& entry : entries) {
        std::error_code kind_ec;
        const auto status = entry.symlink_status(kind_ec);
        if (kind_ec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            list_into(entry.path(), out);
        } else if (fs::is_regular_file(status)) {
            out.push_back(entry.path());
        }
    }
}

// Unsigned decimal that fits 32 bits, with at most one leading "+".
bool is_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Plain names only: nothing absolute, no root, no "." or "..".
bool is_plain_relative(std::string_view name) {
    const fs::path path(name);
    if (name.empty() || path.has_root_path()) return false;
    for (const auto& part : path) {
        const auto& text = part.native();
        if (text.empty() || text == "." || text == "..") return false;
    }
    return true;
}

std::optional<std::string> relative_name(const fs::path& path, const fs::path& base) {
    std::error_code ec;
    const fs::path rel = path.lexically_relative(base);
    if (rel.empty() || ec) return std::nullopt;
    std::string text = utf8::lossy(rel.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

Error os_text(int error_number) { return fail(system::os_error_text(error_number)); }

struct Opened {
    std::unique_ptr<Fd> fd;
    std::uint64_t length = 0;
};

// Opens `name` (plain relative steps) in `folder` without waiting on a FIFO and without following a
// link at any step, and takes only a regular file: whatever was planted among the logs, nothing
// outside the folder is read. The cause's text on failure.
Result<Opened> open_regular_in(const fs::path& folder, const fs::path& name) {
    std::vector<std::string> steps;
    for (const auto& step : name) steps.push_back(step.native());
    if (steps.empty()) return fail("not a regular file");
    auto at = std::make_unique<Fd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at->get() < 0) return os_text(errno);
    // A link opened with O_NOFOLLOW fails with ELOOP (a folder step with ENOTDIR as well).
    const auto refused = [](int number) {
        return number == ELOOP || number == ENOTDIR ? fail("not a regular file") : os_text(number);
    };
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        auto next = std::make_unique<Fd>(
            ::openat(at->get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->get() < 0) return refused(errno);
        at = std::move(next);
    }
    auto fd = std::make_unique<Fd>(
        ::openat(at->get(), steps.back().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (fd->get() < 0) return refused(errno);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return os_text(errno);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    return Opened{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The bytes from `start` up to the length seen at opening (fewer when the file shrank): lines
// appended meanwhile come with the next read.
Result<std::string> read_range(const Fd& fd, std::uint64_t start, std::uint64_t end) {
    std::string data(static_cast<std::size_t>(end - start), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(start + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_text(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

// The entry stamped 1980-01-01 00:00:00 (DOS date: day 1, month 1, year 0), no permissions.
Status add_entry(zip_t* archive, const std::string& name, std::string_view data) {
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (copy == nullptr) return fail("out of memory");
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* source = zip_source_buffer(archive, copy, data.size(), 1);
    if (source == nullptr) {
        std::free(copy);
        return fail(zip_error_text(archive));
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return fail(zip_error_text(archive));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, at, 0, (1 << 5) | 1, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0) != 0) {
        return fail(zip_error_text(archive));
    }
    return {};
}

// The export's temporary beside `destination`: "." + its name + kTemporaryMark + 12 hex digits, a
// name a user's file does not take by chance. Locked while its export runs, so that another
// export never takes it for a leftover; removed when the export fails.
constexpr std::string_view kTemporaryMark = ".morvellan-export-";
constexpr std::size_t kTemporaryDigits = 12;

struct Temporary {
    fs::path path;
    Fd fd;
    Temporary() = default;
    // The moved-from one no longer names the file, so that it never removes it.
    Temporary(Temporary&& other) noexcept : path(std::exchange(other.path, {})), fd(std::move(other.fd)) {}
    Temporary& operator=(Temporary&&) = delete;
    ~Temporary() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::string temporary_prefix(const fs::path& destination) {
    return "." + destination.filename().native() + std::string(kTemporaryMark);
}

bool is_temporary_of(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kTemporaryDigits) return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Temporary> make_temporary(const fs::path& destination) {
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string digits = system::new_uuid();
        digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
        Temporary made;
        made.path = folder / (temporary_prefix(destination) + digits.substr(0, kTemporaryDigits));
        made.fd = Fd(::open(made.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
        if (!made.fd) {
            const int number = errno;
            made.path.clear();
            if (number == EEXIST) continue;
            return os_text(number);
        }
        struct stat st {};
        // Another export that took it for a leftover between its making and the lock removed it.
        if (::flock(made.fd.get(), LOCK_EX) != 0 || ::fstat(made.fd.get(), &st) != 0 || st.st_nlink == 0) {
            made.path.clear();
            continue;
        }
        return made;
    }
    return fail("no temporary name was free");
}

// What a killed export left beside `destination`: its temporaries that no running export holds.
void remove_leftovers(const fs::path& destination) {
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const std::string prefix = temporary_prefix(destination);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_temporary_of(path.filename().native(), prefix)) continue;
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        ::unlink(path.c_str());
    }
}

// The finished archive's bytes from libzip's buffer into the temporary.
Status copy_source(zip_source_t* source, int fd) {
    if (zip_source_open(source) != 0) return fail(zip_error_strerror(zip_source_error(source)));
    std::vector<char> chunk(1 << 16);
    Status copied;
    for (;;) {
        const zip_int64_t n = zip_source_read(source, chunk.data(), chunk.size());
        if (n < 0) {
            copied = fail(zip_error_strerror(zip_source_error(source)));
            break;
        }
        if (n == 0) break;
        copied = system::write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        if (!copied) break;
    }
    zip_source_close(source);
    return copied;
}

}  // namespace

std::vector<fs::path> list_files_sorted(const fs::path& folder) {
    std::vector<fs::path> out;
    list_into(folder, out);
    return out;
}

bool is_channel_log_name(std::string_view name) {
    constexpr std::string_view kLog = ".log";
    if (!name.ends_with(kLog)) return false;
    if (name.starts_with("chat-")) return false;
    std::string_view stem = name;
    while (stem.ends_with(kLog)) stem.remove_suffix(kLog.size());
    const auto dot = stem.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? stem : stem.substr(dot + 1);
    if (last.empty()) return true;
    return !is_number(last);
}

std::vector<std::string> log_channels(const fs::path& launch_folder) {
    std::vector<std::string> out;
    for (const auto& path : list_files_sorted(launch_folder)) {
        auto name = relative_name(path, launch_folder);
        if (name && is_channel_log_name(*name)) out.push_back(std::move(*name));
    }
    return out;
}

std::vector<std::string> log_channels() {
    const auto folder = session_folder();
    if (!folder) return {};
    return log_channels(*folder);
}

Result<LogChunk> read_log(const fs::path& launch_folder, std::string_view name, std::uint64_t offset) {
    if (!is_plain_relative(name)) return fail("Not a log: " + std::string(name));
    const Opened file = MV_TRY_WITH(open_regular_in(launch_folder, fs::path(name)), [&](Error e) {
        return fail("Could not open " + std::string(name) + ": " + e.message);
    });
    const std::uint64_t length = file.length;

    std::uint64_t start = offset;
    bool skipped = false;
    if (offset > length || (offset == 0 && length > kReadWindow)) {
        start = length > kReadWindow ? length - kReadWindow : 0;
        skipped = length > kReadWindow;
    }
    const std::string data = MV_TRY(read_range(*file.fd, start, length));

    std::size_t begin = 0;
    if (skipped) {
        const auto first = data.find('\n');
        begin = first == std::string::npos ? data.size() : first + 1;
    }
    const auto last = data.rfind('\n');
    LogChunk chunk;
    if (last == std::string::npos || last < begin) {
        chunk.offset = start + begin;
    } else {
        chunk.text = utf8::lossy(std::string_view(data).substr(begin, last + 1 - begin));
        chunk.offset = start + last + 1;
    }
    chunk.reset = offset > length || skipped;
    return chunk;
}

Result<LogChunk> read_log(std::string_view name, std::uint64_t offset) {
    const auto folder = session_folder();
    if (!folder) return fail(kNoLogs);
    return read_log(*folder, name, offset);
}

Status write_logs_archive(const fs::path& launch_folder, const fs::path& destination, const json::Value& host) {
    const fs::path logs_folder = launch_folder.parent_path();
    if (logs_folder.empty()) return fail(kNoLogs);

    const auto not_created = [&](std::string cause) {
        return fail("Could not create " + destination.string() + ": " + std::move(cause));
    };
    // Looked at, never opened: a FIFO there would hold the export until something read it, and only
    // a file is replaced.
    struct stat there {};
    if (::stat(destination.c_str(), &there) == 0) {
        if (!S_ISREG(there.st_mode)) return not_created("not a regular file");
    } else if (errno != ENOENT) {
        return not_created(system::os_error_text(errno));
    }
    remove_leftovers(destination);
    Temporary temporary = MV_TRY_WITH(make_temporary(destination), [&](Error e) { return not_created(e.message); });
    const auto failed = [](std::string cause) { return fail("Could not write the logs: " + std::move(cause)); };

    // Built in memory and written to the export's own temporary, so that libzip leaves no file of
    // its own beside the destination when the export is killed.
    zip_error_t open_error;
    zip_error_init(&open_error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &open_error);
    zip_t* archive = buffer == nullptr ? nullptr : zip_open_from_source(buffer, ZIP_TRUNCATE, &open_error);
    if (archive == nullptr) {
        if (buffer != nullptr) zip_source_free(buffer);
        std::string text = zip_error_strerror(&open_error);
        zip_error_fini(&open_error);
        return failed(std::move(text));
    }
    zip_error_fini(&open_error);
    zip_source_keep(buffer);
    const std::unique_ptr<zip_source_t, decltype(&zip_source_free)> kept(buffer, &zip_source_free);

    json::Value system_json = host;
    scrub::scrub_json(system_json);
    std::string system_text;
    try {
        // Numbers that are not finite are written as null.
        system_text = system_json.dump(2);
    } catch (const std::exception& e) {
        zip_discard(archive);
        return failed(e.what());
    }
    if (auto added = add_entry(archive, "system.json", system_text); !added) {
        zip_discard(archive);
        return failed(added.error());
    }

    for (const auto& folder : list_launch_folders(logs_folder)) {
        for (const auto& path : list_files_sorted(folder)) {
            const auto name = relative_name(path, logs_folder);
            if (!name) continue;
            // A file that cannot be read is left out; a growing one is taken up to its length at opening.
            const auto file = open_regular_in(logs_folder, path.lexically_relative(logs_folder));
            if (!file) continue;
            const auto data = read_range(*file->fd, 0, file->length);
            if (!data) continue;
            if (auto added = add_entry(archive, *name, *data); !added) {
                zip_discard(archive);
                return failed(added.error());
            }
        }
    }

    if (zip_close(archive) != 0) {
        std::string text = zip_error_text(archive);
        zip_discard(archive);
        return failed(std::move(text));
    }
    MV_TRY_WITH(copy_source(buffer, temporary.fd.get()), [&](Error e) { return failed(e.message); });
    if (::rename(temporary.path.c_str(), destination.c_str()) != 0) return failed(system::os_error_text(errno));
    temporary.path.clear();
    return {};
}

Status write_logs_archive(const fs::path& destination, const json::Value& host) {
    const auto folder = session_folder();
    if (!folder) return fail(kNoLogs);
    return write_logs_archive(*folder, destination, host);
}

}  // namespace morvellan_server::logging::files
