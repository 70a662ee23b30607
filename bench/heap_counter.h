// Heap accounting for the benchmark binary.
//
// The binary replaces malloc and its family (forwarding to the C library's
// own allocator) and the global operator new/delete (on top of that malloc),
// so every heap block is counted: the C++ allocations of the device and its
// maps, and the C allocations that jsoncpp makes for its strings and keys.
#pragma once

#include <cstdint>

namespace bench {

struct HeapCounts {
    uint64_t allocs = 0;     // malloc, calloc, realloc, memalign ... calls
    uint64_t news = 0;       // of which through operator new
    uint64_t frees = 0;      // free calls with a block
    uint64_t bytes = 0;      // usable bytes handed out, cumulative
    int64_t liveBytes = 0;   // usable bytes of the blocks still held
    int64_t liveBlocks = 0;  // blocks still held
};

HeapCounts Heap();

// The heap a block really takes: its usable size plus the allocator's
// per-block header (one size word).
constexpr int64_t kBlockHeader = sizeof(void*);

} // namespace bench
