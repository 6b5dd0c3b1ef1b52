// An owned file descriptor, closed when it goes away.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"
#include "system/write_all.h"

namespace morvellan_server::system::process {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct PipePair {
    Fd read;
    Fd write;
};

// A pipe whose both ends are close-on-exec.
Result<PipePair> make_pipe();

// Reads what is there (up to the buffer's size); 0 means the end of the stream.
Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size);

// Writes every byte; a closed reader gives an error, never a signal.
inline Status write_all(const Fd& fd, std::string_view bytes) { return system::write_all(fd.get(), bytes); }

}  // namespace morvellan_server::system::process
