#include "logging/files/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "system/write_all.h"

namespace morvellan_server::logging::files {

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        size_ = other.size_;
    }
    return *this;
}

bool BufferedFile::open() {
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void BufferedFile::close() {
    if (fd_ < 0) return;
    flush();
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

bool BufferedFile::flush() {
    if (fd_ < 0 || buffer_.empty()) return true;
    const bool ok = system::write_all(fd_, buffer_).ok();
    buffer_.clear();
    return ok;
}

bool BufferedFile::write_line(std::string_view line) {
    if (fd_ < 0) return false;
    if (buffer_.size() + line.size() + 1 > kFileBuffer) {
        if (!flush()) return false;
        if (line.size() + 1 > kFileBuffer) {
            std::string whole(line);
            whole += '\n';
            if (!system::write_all(fd_, whole)) return false;
            size_ += whole.size();
            return true;
        }
    }
    buffer_ += line;
    buffer_ += '\n';
    size_ += line.size() + 1;
    return true;
}

}  // namespace morvellan_server::logging::files
