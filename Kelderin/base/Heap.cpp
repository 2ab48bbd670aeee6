#include "Kelderin/base/Heap.h"

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelderin::Heap {

namespace {

// Above the largest block moved frame by frame (a 1 MiB read-ahead, a 256 KiB channel frame, a video
// packet), below the pictures: a 1080p picture's luma plane is 2 MB.
constexpr int mappedFrom = 1'536 * 1024;
// Freed memory a heap keeps at its top before giving it back: glibc's default (128 KiB, once a threshold is
// set) would give back and fault in again a frame's worth of pages on every frame.
constexpr int keptAtTop = 16 << 20;

}  // namespace

void tuneForLargeBuffers() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, mappedFrom);
        mallopt(M_TRIM_THRESHOLD, keptAtTop);
    });
#endif
}

void returnFreed() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace kelderin::Heap
