// How much memory the test process holds, for the checks that a large answer is not kept whole.
#pragma once

#include <sys/resource.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its allocator header is not shipped with GCC 12).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace morvellan_test {

// The process's peak resident size so far, in bytes. Under AddressSanitizer, whose quarantine keeps
// freed blocks resident, the heap's live bytes now (callers sample it while the work runs).
inline std::size_t peak_memory() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
#endif
}

}  // namespace morvellan_test
