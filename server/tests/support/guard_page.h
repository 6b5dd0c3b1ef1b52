// Text placed so that its last byte is the last readable one, for the checks that a reader never
// looks past the end of what it was given.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace morvellan_test {

// A page of room followed by an unreadable page: a read past the text placed in it faults.
class GuardPage {
public:
    GuardPage() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* mapped = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return;
        bytes_ = static_cast<char*>(mapped);
        if (::mprotect(bytes_ + page_, page_, PROT_NONE) != 0) {
            ::munmap(bytes_, 2 * page_);
            bytes_ = nullptr;
        }
    }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;
    ~GuardPage() {
        if (bytes_ != nullptr) ::munmap(bytes_, 2 * page_);
    }

    bool ready() const { return bytes_ != nullptr; }

    // The text copied to end right before the unreadable page (at most a page of it).
    std::string_view place(std::string_view text) {
        char* const start = bytes_ + page_ - text.size();
        std::memcpy(start, text.data(), text.size());
        return {start, text.size()};
    }

private:
    std::size_t page_;
    char* bytes_ = nullptr;
};

}  // namespace morvellan_test
