// A daemon-like API server for the benchmarks (see README.md):
//
//   data/version       const "1.2.3": what wrk requests
//   data/tick          status value (double): each change carries the
//                      publishing time, CLOCK_MONOTONIC in microseconds
//   command/publish    unsigned N -> publishes N changes of data/tick, spaced
//                      by config/publishIntervalUs, and answers N
//   data/rss           resident memory of this process in KiB
//
//   api_bench_server [--port N] [--max-connections N] [--io-threads N]
//
// The socket goes to $DEVICE_HANDLERS_DIR (or /tmp/device_handlers)/bench.
#include "framework/dh_api.hh"

#include <malloc.h>
#include <sys/resource.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

double now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class bench_owner {
  public:
    std::shared_ptr<dh::api::status_value<double>> tick;

    unsigned int publish(unsigned int n) {
        const auto interval = std::chrono::microseconds(interval_us_.load());
        for (unsigned int i = 0; i < n; ++i) {
            tick->set_value(now_us());
            if (interval.count() > 0) std::this_thread::sleep_for(interval);
        }
        return n;
    }

    void set_interval_us(unsigned int us) { interval_us_ = us; }

    unsigned int rss_kib() {
        // Nothing in this program changes its environment.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (std::getenv("BENCH_TRIM") != nullptr) ::malloc_trim(0);
        std::ifstream statm("/proc/self/statm");
        unsigned long size = 0, resident = 0;
        statm >> size >> resident;
        return static_cast<unsigned int>(resident * static_cast<unsigned long>(::getpagesize()) /
                                         1024);
    }

  private:
    std::atomic<unsigned int> interval_us_{0};
};

constexpr const char* usage =
    "usage: api_bench_server [--port N] [--max-connections N] [--io-threads N]\n";

int serve(unsigned int port, const dh_api_limits& limits) {
    // The fan-out benchmark holds more connections than the default
    // descriptor limit allows.
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);

    msg_log::set_stderr_max_level(msg_log::warning);
    device_handler_api api("/tmp/device_handlers/bench", port, false, limits);
    auto& db = api.get_db();
    auto owner = std::make_shared<bench_owner>();
    dh::api::const_value<std::string>::create(db, "data/version", std::string("1.2.3"));
    owner->tick = dh::api::status_value<double>::create(db, "data/tick", 0.0, 0);
    dh::api::command<&bench_owner::publish>::create(db, "command/publish", owner);
    dh::api::config_param<&bench_owner::set_interval_us>::create(
        db, std::optional<unsigned int>(0u), "config/publishIntervalUs", owner);
    dh::api::volatile_value<&bench_owner::rss_kib>::create(db, "data/rss", owner);
    // Says where it listens before it serves.
    if (std::printf("serving on 127.0.0.1:%u and %s\n", port, api.socket_path().c_str()) < 0 ||
        std::fflush(stdout) != 0)
        return 1;
    api.start();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned int port = 9501;
    dh_api_limits limits;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--help") == 0) {
            (void)std::fputs(usage, stdout);
            return 0;
        }
        const char* text = i + 1 < argc ? argv[i + 1] : "";
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        const bool number = *text != '\0' && *end == '\0' && v <= 0xffffffffUL;
        if (number && std::strcmp(argv[i], "--port") == 0 && v <= 65535)
            port = static_cast<unsigned int>(v);
        else if (number && std::strcmp(argv[i], "--max-connections") == 0)
            limits.max_connections = v;
        else if (number && v > 0 && std::strcmp(argv[i], "--io-threads") == 0)
            limits.io_threads = static_cast<unsigned int>(v);
        else {
            (void)std::fprintf(stderr, "api_bench_server: bad option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    try {
        return serve(port, limits);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "api_bench_server: %s\n", e.what());
        return 1;
    }
}
