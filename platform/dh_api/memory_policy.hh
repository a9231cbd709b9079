// The C library allocator's settings for a daemon.
#pragma once

namespace dh_api_server {

// Called first thing in main(), with main's argv, before any thread starts.
//
// glibc gives threads arenas of their own, up to eight per core; memory freed
// in one stays with it. A daemon of this size allocates little off its
// network threads, and two arenas serve its threads without contention worth
// the memory that more would keep. The API server trims what the arenas hold
// free after bursts (dh_api_limits::memory_trim_interval).
//
// glibc also keeps, in each thread, a cache of up to seven freed blocks of
// every small size, which no trim returns. A daemon's worker threads take
// turns at every kind of request, so their caches fill one size at a time,
// each block pinning a page of the heap: resident memory that grows for
// hours. The cache can only be turned off from the environment
// the program starts with (GLIBC_TUNABLES), so when that does not already
// say how large it is, the daemon runs itself again, with the same process
// id, arguments and environment, plus glibc.malloc.tcache_count=0; in that
// case this function does not return. When running again fails, the daemon
// goes on with the cache.
void apply_daemon_memory_policy(char** argv) noexcept;

}  // namespace dh_api_server
