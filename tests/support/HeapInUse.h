#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SANITIZER_HEAP 1
#endif
#endif
#ifdef OSTREL_SANITIZER_HEAP
// The sanitizers' allocator interface; GCC ships the runtime without this header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

// The bytes the process's live allocations take. Not its resident set: freed memory stays resident too
// (AddressSanitizer holds up to 256 MB of it in quarantine, malloc keeps its arenas), so the resident set follows
// how much passed through the process, not how much it holds.
inline std::size_t heapInUse() {
#ifdef OSTREL_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;  // hblkhd: the large blocks malloc maps on their own
#endif
}

}  // namespace testsupport
