// The C library allocator's settings for a daemon: called first thing in
// main(), before any thread starts.
#pragma once

#include <malloc.h>

namespace dh_api_server {

// glibc gives threads arenas of their own, up to eight per core; memory freed
// in one stays with it. A daemon of this size allocates little off its
// network threads, and two arenas serve its threads without contention worth
// the memory that more would keep. The API server trims what the arenas hold
// free after bursts (dh_api_limits::memory_trim_interval).
inline void apply_daemon_memory_policy() noexcept {
#if defined(__GLIBC__)
    // Before any other thread exists (see above).
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace dh_api_server
