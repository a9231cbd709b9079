// Publishes N changes (default 10^6) of one status node, alternating two
// values as a flapping alarm pin would, with one subscriber that drops what
// it gets, and prints the process's resident set before and after, and what
// the node's own document holds. Run by hand:
//
//     build/default/bench/dh_db_memory/dh_db_memory_bench [N]
#include "framework/dh_api.hh"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct dropping_session : dh_session {
    void send_event(std::shared_ptr<const dh_event>) override { ++received; }
    unsigned long received = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const unsigned long n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000UL;
    dh_db db;
    auto node = dh::api::status_value<float>::create(db, "config/gain", 0.0f, 0);
    auto session = std::make_shared<dropping_session>();
    rapidjson::Document scratch;
    rapidjson::Value out(rapidjson::kObjectType);
    std::unique_lock<std::recursive_mutex> no_lock;
    node->subscribe(session, "config/gain", scratch.GetAllocator(), out, no_lock);

    // Warm-up: the history fills to its capacity of 1,000 entries first.
    for (int i = 0; i < 2000; ++i) node->set_value(i % 2 ? 17.5f : 18.0f);
    malloc_trim(0);
    const long before = rss_kib();
    const std::size_t held_before = node->retained_bytes();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < n; ++i) node->set_value(i % 2 ? 17.5f : 18.0f);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    malloc_trim(0);
    const long after = rss_kib();
    std::printf("changes published: %lu (%.0f per second), events received: %lu\n", n,
                static_cast<double>(n) / seconds, session->received);
    std::printf("RSS before: %ld KiB, after: %ld KiB, growth: %ld KiB\n", before, after,
                after - before);
    std::printf("node document: %zu bytes before, %zu after\n", held_before,
                node->retained_bytes());
    return 0;
}
