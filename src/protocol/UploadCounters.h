// UploadCounters: files and bytes clients have uploaded since the server
// started, for the metrics. Atomic; any connection thread adds to them.
#pragma once

#include <atomic>
#include <cstdint>

struct UploadCounters {
    static inline std::atomic<int64_t> files{0};
    static inline std::atomic<int64_t> bytes{0};

    static void addFile() { files.fetch_add(1, std::memory_order_relaxed); }
    static void addBytes(int64_t count) {
        if (count > 0) bytes.fetch_add(count, std::memory_order_relaxed);
    }
};
