// A daemon runs with glibc's per-thread cache of freed blocks turned off
// (it runs itself again with the setting), unless its environment already
// sizes that cache.
#include "tests/support/child_process.hh"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;

// The environment the process's current program started with, its entries
// separated by NULs. glibc parses GLIBC_TUNABLES in place and may end the
// entry after the first setting (the others then follow as NUL-separated
// pieces), so the tests look for the settings, not for the entry whole.
std::string environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool has_setting(const std::string& environment, std::string_view setting) {
    const std::string_view name = "GLIBC_TUNABLES=";
    std::size_t at = 0;
    while (at <= environment.size()) {
        const auto end =
            std::min(environment.find_first_of(std::string_view("\0:", 2), at), environment.size());
        std::string_view piece(environment.data() + at, end - at);
        if (piece.substr(0, name.size()) == name) piece.remove_prefix(name.size());
        if (piece == setting) return true;
        at = end + 1;
    }
    return false;
}

TEST(DaemonMemory, RunsWithoutThreadCacheUnlessTheEnvironmentSizesIt) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (std::getenv("DH_TEST_EMULATOR") != nullptr)
        GTEST_SKIP() << "a program under user-mode emulation runs itself again only where the "
                        "system starts foreign programs through the emulator";
    struct row {
        const char* given;
        const char* running_with;
        const char* not_with;
    };
    const row rows[] = {
        {"", "glibc.malloc.tcache_count=0", ""},
        {"glibc.malloc.arena_max=1", "glibc.malloc.tcache_count=0", ""},
        {"glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3",
         "glibc.malloc.tcache_count=0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
        test_support::socket_dir dir;
        child_process daemon({LUMO_DEVICE_HANDLER_BIN, "-m", "dummy", "-p", "0"},
                             {dir.env(), std::string("GLIBC_TUNABLES=") + r.given});
        ASSERT_TRUE(test_support::eventually([&] {
            return test_support::serving_port(daemon.err()) != 0;
        })) << daemon.err();
        const std::string environment = environment_of(daemon.pid());
        EXPECT_TRUE(has_setting(environment, r.running_with)) << environment;
        if (*r.not_with != '\0') {
            EXPECT_FALSE(has_setting(environment, r.not_with)) << environment;
        }
        if (*r.given != '\0') {
            EXPECT_TRUE(has_setting(environment, r.given)) << environment;
        }
        daemon.send_signal(SIGTERM);
        EXPECT_EQ(daemon.wait_for_exit(30s), std::optional<int>(0)) << daemon.err();
    }
}

}  // namespace
