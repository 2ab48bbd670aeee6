#pragma once

namespace kelderin::Heap {

// Sets the C library's allocator for what this program moves: the link's frames and a socket's read-ahead
// (up to 1 MiB) come from the heap, which keeps the pages once freed, so bytes moving through do not fault in
// fresh pages frame after frame; larger blocks (a picture at 1080p, an encoder's buffers) each get a mapping
// of their own, returned when freed. Called once at start, before any thread is made; later calls do nothing.
void tuneForLargeBuffers();

// Hands what the heaps hold freed back to the system (after a stream, whose buffers are gone).
void returnFreed();

}  // namespace kelderin::Heap
