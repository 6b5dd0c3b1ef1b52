#include "system/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/fs/ignore.h"
#include "system/fs/real_path.h"
#include "system/lines.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;

// Larger ignore or config files are taken as absent.
constexpr std::size_t kMaxRulesFile = 64 << 20;

int open_folder_at(int parent, const char* name) {
    int fd;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A regular file's bytes (a link in its place is not followed), or none.
std::optional<std::string> read_small_file_at(int folder, const char* name) {
    int fd;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= kMaxRulesFile) {
        text.emplace();
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                text.reset();
                break;
            }
            if (got == 0) break;
            text->append(buffer, static_cast<std::size_t>(got));
            if (text->size() > kMaxRulesFile) {
                text.reset();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

std::optional<std::string> read_small_file(const stdfs::path& path) {
    return read_small_file_at(AT_FDCWD, path.c_str());
}

IgnoreRules rules_at(int folder, const char* name) {
    const auto text = read_small_file_at(folder, name);
    return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

IgnoreRules rules_in(const stdfs::path& path) {
    const auto text = read_small_file(path);
    return text ? IgnoreRules::parse(*text) : IgnoreRules{};
}

bool exists_no_follow(const stdfs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A git config value: quotes removed, escapes applied, a comment after it dropped.
std::string config_value(std::string_view raw) {
    std::string value;
    bool quoted = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
            kept = value.size();
            continue;
        } else if (!quoted && (c == '#' || c == ';')) {
            break;
        } else {
            value += c;
            if (quoted || (c != ' ' && c != '\t')) kept = value.size();
            continue;
        }
        kept = value.size();
    }
    value.resize(kept);
    return trim(value);
}

// core.excludesFile from one config file, into `found` when the file sets it.
void read_excludes_setting(const stdfs::path& file, std::optional<std::string>& found) {
    const auto text = read_small_file(file);
    if (!text) return;
    std::string section;
    for (std::string_view raw : Lines(*text)) {
        const std::string line = trim(raw);
        std::string body = line;
        if (body.starts_with('[')) {
            const std::size_t close = body.find(']');
            if (close == std::string::npos) continue;
            const std::string name = trim(std::string_view(body).substr(1, close - 1));
            // A subsection ([core "x"]) is another section.
            section = name.find_first_of(" \t\"") == std::string::npos ? lower(name) : std::string{};
            body = trim(std::string_view(body).substr(close + 1));
        }
        if (section != "core") continue;
        const std::size_t equals = body.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view view = body;
        if (lower(trim(view.substr(0, equals))) == "excludesfile") found = config_value(view.substr(equals + 1));
    }
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool env_true(const char* name) {
    const auto value = env_text(name);
    if (!value) return false;
    const std::string v = lower(*value);
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

stdfs::path expand_tilde(const std::string& value) {
    if (value.starts_with("~/")) {
        if (const auto home = env_text("HOME")) return stdfs::path(*home) / value.substr(2);
    }
    return value;
}

// The repository's git folder and its common folder (they differ for a linked worktree).
struct GitFolders {
    stdfs::path common;
};

GitFolders git_folders(const stdfs::path& top) {
    stdfs::path git = top / ".git";
    struct stat info {};
    if (::lstat(git.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (const auto text = read_small_file(git); text && text->starts_with("gitdir:")) {
            const stdfs::path target = trim(first_line(*text).substr(7));
            git = target.is_absolute() ? target : top / target;
        }
    }
    GitFolders folders{git};
    if (const auto common = read_small_file(git / "commondir")) {
        const stdfs::path target = trim(first_line(*common));
        folders.common = target.is_absolute() ? target : git / target;
    }
    return folders;
}

stdfs::path global_excludes_path(const GitFolders& git) {
    std::optional<std::string> setting;
    if (!env_true("GIT_CONFIG_NOSYSTEM")) read_excludes_setting("/etc/gitconfig", setting);
    const auto xdg = env_text("XDG_CONFIG_HOME");
    const auto home = env_text("HOME");
    if (const auto global = env_text("GIT_CONFIG_GLOBAL")) {
        read_excludes_setting(*global, setting);
    } else {
        if (xdg)
            read_excludes_setting(stdfs::path(*xdg) / "git/config", setting);
        else if (home)
            read_excludes_setting(stdfs::path(*home) / ".config/git/config", setting);
        if (home) read_excludes_setting(stdfs::path(*home) / ".gitconfig", setting);
    }
    read_excludes_setting(git.common / "config", setting);
    if (setting) return setting->empty() ? stdfs::path{} : expand_tilde(*setting);
    if (xdg) return stdfs::path(*xdg) / "git/ignore";
    if (home) return stdfs::path(*home) / ".config/git/ignore";
    return {};
}

// The rules that a folder's own files give, and where that folder's paths start in the walk's
// path text.
struct RuleLevel {
    IgnoreRules dot_ignore;
    IgnoreRules git_ignore;
    std::size_t prefix = 0;
    // The walk frame that owns these rules; the folders above the start own none.
    std::size_t frame = SIZE_MAX;
};

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// The folders and files met so far. Open addressing: one insert per file met, so no node is
// allocated for each, and a slot is only the id ({0, 0} marks a free one).
class FolderIdSet {
public:
    // False when the id was there already.
    bool insert(FolderId id) {
        if (id == FolderId{0, 0}) return !std::exchange(has_zero_, true);
        if ((size_ + 1) * 2 > slots_.size()) grow();
        if (place(id)) {
            ++size_;
            return true;
        }
        return false;
    }

private:
    bool place(FolderId id) {
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t key = (static_cast<std::uint64_t>(id.dev) << 40) ^ static_cast<std::uint64_t>(id.ino);
        for (std::size_t at = (key * 0x9E3779B97F4A7C15ULL) >> 20 & mask;; at = (at + 1) & mask) {
            FolderId& slot = slots_[at];
            if (slot == FolderId{0, 0}) {
                slot = id;
                return true;
            }
            if (slot == id) return false;
        }
    }

    void grow() {
        std::vector<FolderId> old(slots_.empty() ? 1024 : slots_.size() * 2, FolderId{0, 0});
        old.swap(slots_);
        for (const FolderId& id : old) {
            if (id != FolderId{0, 0}) place(id);
        }
    }

    std::vector<FolderId> slots_;
    std::size_t size_ = 0;
    bool has_zero_ = false;
};

struct Frame {
    FolderId id;
    // The folder's own name in its parent, to find it again from the start when a ".." leads
    // elsewhere.
    std::string name;
    // Entries as read: names one after another, each ending in a NUL byte.
    std::string names;
    std::vector<std::uint8_t> types;
    std::vector<ino_t> inodes;
    // Whether the listing holds a rule file, so that a folder without one costs no lookups.
    bool has_dot_ignore = false;
    bool has_git_ignore = false;
    std::size_t next_name = 0;
    std::size_t next_index = 0;
    // Length of the walk's path text up to and including this folder's "/".
    std::size_t path_length = 0;
};

// Reads a whole folder from a descriptor just opened, straight into the frame: getdents64 into one
// buffer the walk reuses, with none of readdir's duplicate descriptor and stream.
void list_folder(int fd, Frame& frame, std::vector<char>& buffer) {
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            dirent64 entry;
            std::memcpy(&entry, buffer.data() + at, offsetof(dirent64, d_name));
            const char* name_start = buffer.data() + at + offsetof(dirent64, d_name);
            at += entry.d_reclen;
            const std::string_view name(name_start);
            if (name == "." || name == "..") continue;
            if (name == ".ignore") frame.has_dot_ignore = true;
            if (name == ".gitignore") frame.has_git_ignore = true;
            frame.names.append(name);
            frame.names.push_back('\0');
            frame.types.push_back(entry.d_type);
            frame.inodes.push_back(entry.d_ino);
        }
    }
}

class Walker {
public:
    Walker(const stdfs::path& start, const std::function<bool(const WalkedFile&)>& visit) : visit_(visit) {
        root_fd_ = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) return;
        find_repository(start);
    }
    ~Walker() {
        if (current_fd_ >= 0 && current_fd_ != root_fd_) ::close(current_fd_);
        if (root_fd_ >= 0) ::close(root_fd_);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    void run() {
        if (root_fd_ < 0) return;
        Frame root;
        struct stat info {};
        if (::fstat(root_fd_, &info) != 0) return;
        list_folder(root_fd_, root, listing_);
        root.id = {info.st_dev, info.st_ino};
        root.path_length = path_.size();
        seen_folders_.insert(root.id);
        current_fd_ = root_fd_;
        push(std::move(root), root_fd_);
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (frame.next_index == frame.types.size()) {
                if (!leave_folder()) return;
                continue;
            }
            const char* name = frame.names.data() + frame.next_name;
            const std::size_t name_size = std::strlen(name);
            const std::uint8_t type_hint = frame.types[frame.next_index];
            const ino_t inode = frame.inodes[frame.next_index];
            frame.next_name += name_size + 1;
            ++frame.next_index;
            if (std::string_view(name, name_size) == ".git") continue;
            if (!visit_entry(frame, name, name_size, type_hint, inode)) return;
        }
    }

private:
    void find_repository(const stdfs::path& start) {
        const auto real = existing_real_path(start.string());
        if (!real) return;
        stdfs::path at = *real;
        std::vector<stdfs::path> above;
        for (;;) {
            if (exists_no_follow(at / ".git")) {
                top_ = at;
                break;
            }
            if (!at.has_relative_path()) break;
            above.push_back(at);
            at = at.parent_path();
        }
        if (!top_) {
            path_.clear();
            return;
        }
        // Paths are written relative to the repository's top, so every rule file sees its own.
        const stdfs::path inside = stdfs::path(*real).lexically_relative(*top_);
        if (inside != ".") path_ = inside.string() + "/";
        const GitFolders git = git_folders(*top_);
        exclude_ = rules_in(git.common / "info/exclude");
        const stdfs::path global = global_excludes_path(git);
        if (!global.empty()) global_ = rules_in(global);
        // The folders from the top down to the start's parent.
        stdfs::path folder = *top_;
        std::string prefix;
        for (const auto& part : inside) {
            if (part == ".") break;
            add_level(rules_in(folder / ".ignore"), rules_in(folder / ".gitignore"), prefix.size(), SIZE_MAX);
            folder /= part;
            prefix += part.string() + "/";
        }
    }

    void add_level(IgnoreRules dot_ignore, IgnoreRules git_ignore, std::size_t prefix, std::size_t frame) {
        if (dot_ignore.empty() && git_ignore.empty()) return;
        levels_.push_back({std::move(dot_ignore), std::move(git_ignore), prefix, frame});
    }

    void push(Frame frame, int fd) {
        const std::size_t index = frames_.size();
        frames_.push_back(std::move(frame));
        const Frame& pushed = frames_.back();
        add_level(pushed.has_dot_ignore ? rules_at(fd, ".ignore") : IgnoreRules{},
                  top_ && pushed.has_git_ignore ? rules_at(fd, ".gitignore") : IgnoreRules{}, pushed.path_length,
                  index);
    }

    bool ignored(std::string_view path, bool is_folder) const {
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
            const auto verdict = level->dot_ignore.decide(path.substr(level->prefix), is_folder);
            if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignored;
        }
        if (!top_) return false;
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
            const auto verdict = level->git_ignore.decide(path.substr(level->prefix), is_folder);
            if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignored;
        }
        for (const IgnoreRules* rules : {&exclude_, &global_}) {
            const auto verdict = rules->decide(path, is_folder);
            if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignored;
        }
        return false;
    }

    // False when the walk has to stop.
    bool visit_entry(Frame& frame, const char* name, std::size_t name_size, std::uint8_t type, ino_t inode) {
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(current_fd_, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
            type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
            inode = info.st_ino;
        }
        if (type != DT_REG && type != DT_DIR) return true;
        path_.resize(frame.path_length);
        path_.append(name, name_size);
        if (ignored(path_, type == DT_DIR)) return true;
        if (type == DT_REG) {
            if (!seen_files_.insert({frame.id.dev, inode})) return true;
            const WalkedFile file{current_fd_, folder_turn_, std::string_view(name, name_size),
                                  std::string_view(path_).substr(start_length())};
            return visit_(file);
        }
        const int fd = open_folder_at(current_fd_, name);
        if (fd < 0) return true;
        Frame child;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !seen_folders_.insert({info.st_dev, info.st_ino})) {
            ::close(fd);
            return true;
        }
        list_folder(fd, child, listing_);
        child.id = {info.st_dev, info.st_ino};
        child.name.assign(name, name_size);
        path_.push_back('/');
        child.path_length = path_.size();
        push(std::move(child), fd);
        if (current_fd_ != root_fd_) ::close(current_fd_);
        current_fd_ = fd;
        ++folder_turn_;
        return true;
    }

    // Back to the parent folder; false when the walk is over or cannot go on.
    bool leave_folder() {
        while (!levels_.empty() && levels_.back().frame == frames_.size() - 1) levels_.pop_back();
        frames_.pop_back();
        if (frames_.empty()) return false;
        const Frame& parent = frames_.back();
        int fd = frames_.size() == 1 ? root_fd_ : open_folder_at(current_fd_, "..");
        if (fd >= 0 && fd != root_fd_) {
            struct stat info {};
            if (::fstat(fd, &info) != 0 || FolderId{info.st_dev, info.st_ino} != parent.id) {
                // The folder moved while it was walked: find the parent again from the start.
                ::close(fd);
                fd = reopen_from_root();
            }
        }
        if (current_fd_ != root_fd_) ::close(current_fd_);
        current_fd_ = fd;
        ++folder_turn_;
        return fd >= 0;
    }

    int reopen_from_root() {
        int fd = ::dup(root_fd_);
        for (std::size_t i = 1; fd >= 0 && i < frames_.size(); ++i) {
            const int next = open_folder_at(fd, frames_[i].name.c_str());
            ::close(fd);
            fd = next;
            struct stat info {};
            if (fd >= 0 && (::fstat(fd, &info) != 0 || FolderId{info.st_dev, info.st_ino} != frames_[i].id)) {
                ::close(fd);
                fd = -1;
            }
        }
        return fd;
    }

    std::size_t start_length() const { return frames_.front().path_length; }

    const std::function<bool(const WalkedFile&)>& visit_;
    int root_fd_ = -1;
    int current_fd_ = -1;
    std::optional<stdfs::path> top_;
    IgnoreRules exclude_;
    IgnoreRules global_;
    std::vector<RuleLevel> levels_;
    std::vector<Frame> frames_;
    // The path being walked: relative to the repository's top inside one, else to the start.
    std::string path_;
    FolderIdSet seen_folders_;
    FolderIdSet seen_files_;
    std::vector<char> listing_ = std::vector<char>(64 << 10);
    // Counts the changes of current_fd_: a descriptor's number alone may come back for another folder.
    std::size_t folder_turn_ = 0;
};

}  // namespace

void walk_files(const stdfs::path& start, const std::function<bool(const WalkedFile&)>& visit) {
    Walker walker(start, visit);
    walker.run();
}

}  // namespace morvellan_server::system::fs
