// A daemon-like API server that keeps the web console busy (see README.md):
//
//   data/load/NN        status values (double), NN = 00 .. nodes-1: every
//                       interval each takes a new value, the time it was
//                       published (CLOCK_REALTIME, whole milliseconds) plus
//                       NN / 100, so that a reader can tell how old it is
//   data/version        const "1.0.0"
//   data/nodeCount      const: how many data/load nodes there are
//   data/valueEncoding  const: how the values are made, in words
//   config/intervalMs   the interval (ms, 10 to 60000), changed at run time
//
//   console_load_server [--port N] [--nodes N] [--interval-ms N]
//
// Defaults: port 9590, 60 nodes, 1000 ms. One thread of its own publishes
// the values; SIGTERM or SIGINT ends the program with status 0. The socket
// goes to $DEVICE_HANDLERS_DIR (or /tmp/device_handlers)/console-load.
#include "framework/dh_api.hh"

#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int min_interval_ms = 10;
constexpr unsigned int max_interval_ms = 60000;
constexpr unsigned int max_nodes = 100;

// Whole milliseconds of the wall clock.
double realtime_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t ms = std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    return static_cast<double>(ms);
}

class load_owner {
  public:
    explicit load_owner(unsigned int interval_ms) : interval_ms_(interval_ms) {}

    std::vector<std::shared_ptr<dh::api::status_value<double>>> nodes;

    void set_interval_ms(unsigned int ms) {
        if (ms < min_interval_ms || ms > max_interval_ms)
            throw dh::api::dh_error(-22, "intervalMs is not within range (10 to 60000 ms)");
        {
            std::lock_guard lock(mutex_);
            interval_ms_ = ms;
        }
        changed_.notify_all();
    }

    // Publishes every node once per interval until stop is requested; a new
    // interval takes effect at once.
    void run(const std::stop_token& stop) {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            lock.unlock();
            for (std::size_t i = 0; i < nodes.size(); ++i)
                nodes[i]->set_value(realtime_ms() + static_cast<double>(i) / 100.0);
            lock.lock();
            next += std::chrono::milliseconds(interval_ms_);
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;  // late: no burst to catch up
            const unsigned int seen = interval_ms_;
            changed_.wait_until(lock, stop, next, [&] { return interval_ms_ != seen; });
            if (interval_ms_ != seen) next = std::chrono::steady_clock::now();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    unsigned int interval_ms_;
};

bool parse(std::string_view text, unsigned int min, unsigned int max, unsigned int& out) {
    unsigned int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

int usage() {
    static_cast<void>(
        std::fputs("usage: console_load_server [--port N] [--nodes 1..100] "
                   "[--interval-ms 10..60000]\n",
                   stderr));
    return 2;
}

int run(int argc, char** argv) {
    unsigned int port = 9590;
    unsigned int node_count = 60;
    unsigned int interval_ms = 1000;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[i + 1];
        bool ok = false;
        if (option == "--port")
            ok = parse(value, 0, 65535, port);
        else if (option == "--nodes")
            ok = parse(value, 1, max_nodes, node_count);
        else if (option == "--interval-ms")
            ok = parse(value, min_interval_ms, max_interval_ms, interval_ms);
        if (!ok) return usage();
    }

    msg_log::set_stderr_max_level(msg_log::warning);
    device_handler_api api("/tmp/device_handlers/console-load", port, false);
    auto& db = api.get_db();
    auto owner = std::make_shared<load_owner>(interval_ms);
    for (unsigned int i = 0; i < node_count; ++i) {
        char path[32];
        static_cast<void>(std::snprintf(path, sizeof path, "data/load/%02u", i));
        owner->nodes.push_back(dh::api::status_value<double>::create(db, path, 0.0, 0));
    }
    dh::api::const_value<std::string>::create(db, "data/version", std::string("1.0.0"));
    dh::api::const_value<unsigned int>::create(db, "data/nodeCount", node_count);
    dh::api::const_value<std::string>::create(
        db, "data/valueEncoding",
        std::string("data/load/NN = publishing time (unix ms) + NN / 100"));
    auto interval = dh::api::config_param<&load_owner::set_interval_ms>::create(
        db, std::optional<unsigned int>(interval_ms), "config/intervalMs", owner);
    interval->set_range(min_interval_ms, max_interval_ms);
    interval->set_default(1000);

    // Ended (stop requested, joined) before the API object and the nodes go.
    std::jthread publisher([owner](const std::stop_token& stop) { owner->run(stop); });
    // Says where it listens before it serves.
    if (std::printf("serving on 127.0.0.1:%u and %s\n", port, api.socket_path().c_str()) < 0 ||
        std::fflush(stdout) != 0)
        return 1;
    api.start();
    publisher.request_stop();
    publisher.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        static_cast<void>(std::fprintf(stderr, "console_load_server: %s\n", e.what()));
    } catch (...) {
        static_cast<void>(std::fputs("console_load_server: unknown error\n", stderr));
    }
    return 1;
}
