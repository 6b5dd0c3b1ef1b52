#include "provider/api/config/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "logging/log.h"
#include "provider/api/config/folder.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
#include "system/host/login_env.h"
#include "system/os_error.h"
#include "system/ranked_mutex.h"
#include "system/secret_service/secret_service.h"
#include "system/write_all.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::api::config {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::provider::api::config";
// Far beyond any set of keys; a larger file is not ours.
constexpr std::size_t kKeyFileCap = 64u << 20;

using Secrets = std::map<std::string, std::string>;

// Never held across keyring or file work. `changes` counts stores and deletes, so that a read
// that began before one does not put back what it replaced.
struct Cache {
    system::RankedMutex lock{system::LockRank::Leaf};
    std::map<std::string, std::string, std::less<>> secrets;
    std::uint64_t changes = 0;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Serialises stores and deletes, keyring calls included: a store that clears the keyring entries
// the file shadows must not clear one that a concurrent store has just made.
std::mutex& writers_lock() {
    static std::mutex lock;
    return lock;
}

// Around the key file's read-change-write; nothing else is locked inside it.
system::RankedMutex& key_file_lock() {
    static system::RankedMutex lock{system::LockRank::Leaf};
    return lock;
}

std::optional<std::string> cached(std::string_view name, std::uint64_t& changes) {
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    changes = c.changes;
    const auto it = c.secrets.find(name);
    if (it == c.secrets.end()) return std::nullopt;
    return it->second;
}

void remember_found(std::string_view name, const std::string& secret, std::uint64_t changes_seen) {
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    if (c.changes != changes_seen) return;
    c.secrets.try_emplace(std::string(name), secret);
}

// A change begun: a read in flight no longer caches what it found.
void bump_changes() {
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    ++c.changes;
}

void remember_stored(std::string_view name, std::string_view secret) {
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    ++c.changes;
    c.secrets.insert_or_assign(std::string(name), std::string(secret));
}

// A change begun or done: the name's cached secret goes, and a read in flight caches nothing.
void forget_cached(std::string_view name) {
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    ++c.changes;
    if (const auto it = c.secrets.find(name); it != c.secrets.end()) c.secrets.erase(it);
}

Status make_private_folder(const std::filesystem::path& folder);

std::string account(std::string_view name) {
    std::string out(kKeyAccountPrefix);
    out += name;
    return out;
}

std::optional<std::filesystem::path> key_file() {
    auto folder = config_folder();
    if (!folder) return std::nullopt;
    return *folder / kKeyFileName;
}

std::optional<std::filesystem::path> stale_file() {
    auto folder = config_folder();
    if (!folder) return std::nullopt;
    return *folder / kStaleKeyringFileName;
}

using Names = std::set<std::string, std::less<>>;

// The names whose keyring entries may hold what was deleted or replaced; empty when the file is
// missing or unreadable.
Names read_stale() {
    const auto path = stale_file();
    if (!path) return {};
    const std::optional<std::string> bytes = system::fs::read_whole_file(*path);
    if (!bytes) return {};
    auto names = json::from_text<std::vector<std::string>>(*bytes);
    if (!names) return {};
    return Names(names->begin(), names->end());
}

// Only under the writers' lock, so that no change to the list is lost.
void write_stale(const Names& names) {
    const auto path = stale_file();
    if (!path) return;
    Status written;
    if (names.empty()) {
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) written = system::os_error(errno);
    } else {
        json::Value list = json::Value::array();
        for (const std::string& name : names) list.push_back(name);
        written = make_private_folder(path->parent_path());
        if (written)
            written = system::fs::write_file_atomic(*path, json::pretty_text(list), system::fs::FileMode::OwnerOnly);
    }
    if (!written)
        logging::warn(kLogTarget, "failed to update " + std::string(kStaleKeyringFileName) + ": " + written.error());
}

void mark_stale(std::string_view name) {
    Names names = read_stale();
    if (names.insert(std::string(name)).second) write_stale(names);
}

void unmark_stale(std::string_view name) {
    Names names = read_stale();
    if (const auto it = names.find(name); it != names.end()) {
        names.erase(it);
        write_stale(names);
    }
}

// The keyring answers for the listed names no more than it must: their entries go first, and the
// list with them; the first that cannot go stops the round (a stopped service costs one deadline).
// Only under the writers' lock.
void clear_stale_entries() {
    Names names = read_stale();
    if (names.empty()) return;
    Names left = names;
    for (const std::string& name : names) {
        const std::string acc = account(name);
        if (!system::secret_service::clear({kKeyService, acc})) break;
        left.erase(name);
    }
    if (left != names) write_stale(left);
}

// A listed name's entry may hold a deleted or replaced secret, so it never answers.
std::optional<std::string> keyring_secret(std::string_view name) {
    if (read_stale().contains(name)) return std::nullopt;
    {
        std::unique_lock writing(writers_lock(), std::try_to_lock);
        if (writing) clear_stale_entries();
    }
    const std::string acc = account(name);
    return system::secret_service::lookup({kKeyService, acc});
}

// The keyring answers again: the entries of the names the file holds are older than the file's
// values (their keyring writes were refused), so they go before they could ever answer.
void clear_keyring_shadows(std::string_view stored) {
    for (const auto& [name, secret] : read_key_file()) {
        if (name == stored) continue;
        const std::string acc = account(name);
        (void)system::secret_service::clear({kKeyService, acc});
    }
}

// What stands in the key file's place.
struct Loaded {
    enum class State : std::uint8_t { Absent, Members, Unparsable, Unreadable } state = State::Absent;
    Secrets members;
    std::string bytes;  // an unparsable file's content
    std::string error;  // why it could not be read
};

Loaded unreadable(const std::filesystem::path& path, std::string why) {
    Loaded out;
    out.state = Loaded::State::Unreadable;
    out.error = utf8::lossy(path.native()) + ": " + why;
    return out;
}

// A link in the file's place is never followed: it reads as no file, and a write replaces it.
Loaded load(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ELOOP || error == ENOTDIR) return {};
        return unreadable(path, system::os_error_text(error));
    }
    struct stat info {};
    std::string bytes;
    std::string why;
    if (::fstat(fd, &info) != 0) {
        why = system::os_error_text(errno);
    } else if (S_ISDIR(info.st_mode)) {
        why = system::os_error_text(EISDIR);
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::uint64_t>(info.st_size) > kKeyFileCap) {
        why = "larger than 64 MiB";
    } else {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                why = system::os_error_text(errno);
                break;
            }
            if (got == 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
            if (bytes.size() > kKeyFileCap) {
                why = "larger than 64 MiB";
                break;
            }
        }
    }
    ::close(fd);
    if (!why.empty()) return unreadable(path, std::move(why));
    Loaded out;
    auto members = json::from_text<Secrets>(bytes);
    if (members) {
        out.state = Loaded::State::Members;
        out.members = std::move(*members);
    } else {
        out.state = Loaded::State::Unparsable;
        out.bytes = std::move(bytes);
    }
    return out;
}

// The folder holds a secret file: owner-only, whoever made it.
Status make_private_folder(const std::filesystem::path& folder) {
    MV_TRY(system::fs::create_private_folders(folder));
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return system::os_error(errno);
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), info.st_mode & 0700) != 0) return system::os_error(errno);
    return {};
}

// A file left as it was, but written by someone else with a wider mode, is made owner-only all the
// same, and so is its folder.
void keep_owner_only(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
    if (regular) (void)make_private_folder(path.parent_path());
}

Status write_members(const std::filesystem::path& path, const Secrets& members) {
    if (members.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system::os_error(errno);
        return {};
    }
    MV_TRY(make_private_folder(path.parent_path()));
    json::Value document = json::Value::object();
    for (const auto& [name, secret] : members) document[name] = secret;
    return system::fs::write_file_atomic(path, json::pretty_text(document), system::fs::FileMode::OwnerOnly);
}

// At most this many rescued copies: ".bad", then ".bad.1" up to ".bad.4".
constexpr int kKeptCopies = 5;

std::filesystem::path kept_copy_name(const std::filesystem::path& path, int n) {
    std::filesystem::path copy = path;
    copy += ".bad";
    if (n > 0) copy += "." + std::to_string(n);
    return copy;
}

// Writes the bytes to a new owner-only file that did not exist; false when one already stands there.
Result<bool> write_new_file(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return system::os_error(errno);
    }
    Status written = system::write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = system::os_error(errno);
    ::close(fd);
    MV_TRY_WITH(std::move(written), [&](Error e) {
        ::unlink(path.c_str());
        return e;
    });
    return true;
}

// Its bytes go beside it, under the first free copy name, before anything replaces it: an earlier
// rescued copy is never written over. The copy's name is returned.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, const std::string& bytes) {
    const auto refused = [&](const std::string& why) {
        return Error{utf8::lossy(path.native()) +
                     " holds no API secrets that can be read and could not be kept aside: " + why};
    };
    for (int n = 0; n < kKeptCopies; ++n) {
        const std::filesystem::path copy = kept_copy_name(path, n);
        const bool written = MV_TRY_WITH(write_new_file(copy, bytes), [&](Error e) { return refused(e.message); });
        if (written) return copy;
    }
    return refused(std::to_string(kKeptCopies) + " copies are kept already; move them away");
}

// The warning names the file, never its content.
void warn_kept_aside(const std::filesystem::path& path, const std::filesystem::path& copy) {
    logging::warn(kLogTarget, utf8::lossy(path.native()) +
                                  " holds no API secrets that can be read; it was kept beside itself as " +
                                  utf8::lossy(copy.filename().native()) + " before being replaced");
}

// The read-change-write under the key file's lock, which nothing else is taken inside (the
// caller logs); `kept_aside` names the copy of a document that could not be parsed, made first.
Status change_key_file(const std::filesystem::path& path, std::string_view name,
                       const std::optional<std::string_view>& secret,
                       std::optional<std::filesystem::path>& kept_aside) {
    std::lock_guard hold(key_file_lock());
    Loaded loaded = load(path);
    if (loaded.state == Loaded::State::Unreadable) {
        if (!secret) return {};
        return fail(loaded.error);
    }
    Secrets& members = loaded.members;
    const auto it = members.find(std::string(name));
    if (secret ? (it != members.end() && it->second == *secret) : it == members.end()) {
        keep_owner_only(path);
        return {};
    }
    if (secret) {
        if (loaded.state == Loaded::State::Unparsable) {
            kept_aside = MV_TRY(keep_aside(path, loaded.bytes));
        }
        members.insert_or_assign(std::string(name), std::string(*secret));
    } else {
        members.erase(it);
    }
    return write_members(path, members);
}

}  // namespace

std::map<std::string, std::string> read_key_file() {
    const auto path = key_file();
    if (!path) return {};
    Loaded loaded = load(*path);
    return std::move(loaded.members);
}

Status write_key_file(std::string_view name, const std::optional<std::string_view>& secret) {
    const auto path = key_file();
    // Without the folder nothing was ever written, so there is nothing to remove either.
    if (!path) return secret ? fail("No config folder") : Status{};
    if (secret && (!utf8::is_valid(name) || !utf8::is_valid(*secret)))
        return fail("An API secret and its name must be UTF-8 text to be kept in " + std::string(kKeyFileName));
    std::optional<std::filesystem::path> kept_aside;
    Status changed = change_key_file(*path, name, secret, kept_aside);
    if (kept_aside) warn_kept_aside(*path, *kept_aside);
    return changed;
}

std::optional<std::string> read_key(std::string_view name) {
    std::uint64_t changes = 0;
    if (auto hit = cached(name, changes)) return hit;
    // The file holds a name only while the keyring refused its last write, so it answers first.
    Secrets file = read_key_file();
    std::optional<std::string> found;
    if (const auto it = file.find(std::string(name)); it != file.end()) {
        found = std::move(it->second);
    } else {
        found = keyring_secret(name);
    }
    if (found) remember_found(name, *found, changes);
    return found;
}

Result<bool> store_key(std::string_view name, std::string_view secret) {
    std::lock_guard writing(writers_lock());
    bump_changes();
    clear_stale_entries();
    const std::string acc = account(name);
    const std::string label = "Morvellan API secret " + std::string(name);
    bool to_file = false;
    if (const Status stored = system::secret_service::store({kKeyService, acc}, label, secret)) {
        MV_TRY(write_key_file(name, std::nullopt));
        // Newer than whatever an earlier call left for the service to carry out.
        unmark_stale(name);
        clear_keyring_shadows(name);
    } else {
        MV_TRY(write_key_file(name, secret));
        // Given up, the store may still land later, over this newer value.
        if (stored.error() == system::secret_service::kDeadlinePassed) mark_stale(name);
        to_file = true;
    }
    remember_stored(name, secret);
    return to_file;
}

void delete_key(std::string_view name) {
    std::lock_guard writing(writers_lock());
    forget_cached(name);
    clear_stale_entries();
    const std::string acc = account(name);
    // An entry left behind would answer again once the file's member is gone.
    if (!system::secret_service::clear({kKeyService, acc})) mark_stale(name);
    const Status removed = write_key_file(name, std::nullopt);
    // A read that began after the first count found the secret before it went, and may have
    // cached it since.
    forget_cached(name);
    if (!removed) {
        logging::warn(kLogTarget,
                      "failed to remove an API secret from " + std::string(kKeyFileName) + ": " + removed.error());
    }
}

std::optional<std::string> key_for_provider(const ApiProvider& provider) {
    if (provider.keyEnv) return key_for_provider(provider, *system::host::login_env());
    return key_for_provider(provider, system::host::LoginEnv{});
}

std::optional<std::string> key_for_provider(const ApiProvider& provider, const system::host::LoginEnv& login) {
    if (provider.keyEnv) {
        if (const char* own = std::getenv(provider.keyEnv->c_str()); own && *own && utf8::is_valid(own)) {
            return std::string(own);
        }
        return system::host::env_var(*provider.keyEnv, login);
    }
    std::uint64_t changes = 0;
    if (auto hit = cached(provider.id, changes)) return hit;
    if (!provider.keyStore) return std::nullopt;
    std::optional<std::string> found;
    if (*provider.keyStore == KeyStore::File) {
        Secrets file = read_key_file();
        const auto it = file.find(provider.id);
        if (it != file.end()) found = std::move(it->second);
    } else {
        found = keyring_secret(provider.id);
    }
    if (found) remember_found(provider.id, *found, changes);
    return found;
}

ApiProvider fill_header_values(ApiProvider provider) {
    bool any_empty = false;
    for (const Header& header : provider.headers) any_empty = any_empty || header.value.empty();
    if (!any_empty) return provider;
    const auto stored = read_key(provider.id + ":headers");
    if (!stored) return provider;
    auto values = json::from_text<std::vector<std::string>>(*stored);
    if (!values) return provider;
    const std::size_t n = std::min(values->size(), provider.headers.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (provider.headers[i].value.empty()) provider.headers[i].value = std::move((*values)[i]);
    }
    return provider;
}

std::string without_secret(std::string text, const std::optional<std::string>& secret) {
    if (!secret || secret->empty()) return text;
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
        text.replace(at, secret->size(), "[redacted]");
    return text;
}

}  // namespace morvellan_server::provider::api::config
