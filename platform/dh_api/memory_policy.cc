#include "platform/dh_api/memory_policy.hh"

#include <malloc.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace dh_api_server {

namespace {

constexpr const char* tunables_variable = "GLIBC_TUNABLES";
constexpr const char* tcache_count_name = "glibc.malloc.tcache_count";
constexpr const char* tcache_off = "glibc.malloc.tcache_count=0";

// Runs the program again with the thread cache turned off, unless the
// environment already sets its size (this daemon's earlier run, or the
// operator's choice).
void run_without_thread_cache(char** argv) noexcept {
    // With AT_SECURE, glibc may drop the variable: running again would loop.
    if (argv == nullptr || argv[0] == nullptr || ::getauxval(AT_SECURE) != 0) return;
    // The file this process was started from, as named to the kernel: under
    // user-mode emulation it is the program's, where /proc/self/exe would be
    // the emulator's.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the vector holds an address
    const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (path == nullptr || *path == '\0') return;

    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
    const char* given = std::getenv(tunables_variable);
    if (given != nullptr && std::strstr(given, tcache_count_name) != nullptr) return;
    try {
        const std::string before = given != nullptr ? given : "";
        const std::string tunables = before.empty() ? tcache_off : before + ":" + tcache_off;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
        if (::setenv(tunables_variable, tunables.c_str(), 1) != 0) return;
        ::execv(path, argv);
        // Still here: go on as started, with the environment as it was.
        // NOLINTBEGIN(concurrency-mt-unsafe)
        if (given != nullptr)
            ::setenv(tunables_variable, before.c_str(), 1);
        else
            ::unsetenv(tunables_variable);
        // NOLINTEND(concurrency-mt-unsafe)
    } catch (...) {
        // Out of memory for a short string this early: go on with the cache.
    }
}

}  // namespace

void apply_daemon_memory_policy(char** argv) noexcept {
#if defined(__GLIBC__)
    run_without_thread_cache(argv);
    // Before any other thread exists (see the header).
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::mallopt(M_ARENA_MAX, 2);
#else
    static_cast<void>(argv);
#endif
}

}  // namespace dh_api_server
