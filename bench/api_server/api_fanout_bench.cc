// Event fan-out against api_bench_server (see README.md): N WebSocket
// subscribers of data/tick, then M changes published by the server; checks
// that every subscriber receives every event in order and reports the time
// from publish to receipt and the server's resident memory.
//
//   api_fanout_bench [--port 9501] [--clients 1000] [--events 1000]
//                    [--interval-us 0] [--threads 1] [--settle-s 0]
//
// With --settle-s N the subscribers then close, and the server's resident
// memory is read again N seconds later (what a burst leaves behind).
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Microseconds of a clock that all processes on one host share, which is why a time stamped by the
// server can be subtracted from one taken here.
double now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Blocking exchange on a connection of its own, closed on return. The body comes back whatever the
// HTTP status; connect and transport errors are thrown and end in main's handler.
std::string http_request(unsigned short port, http::verb method, const std::string& target,
                         const std::string& body = {}) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost");
    if (!body.empty()) {
        req.body() = body;
        // Sets Content-Length, without which the server could not tell where the body ends.
        req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.body();
}

// Gives 0 when the answer is no JSON object or lacks the member, so a 0 in the report means no
// reading.
unsigned int server_rss_kib(unsigned short port) {
    rapidjson::Document doc;
    const auto body = http_request(port, http::verb::get, "/v1/nodes/data/rss");
    doc.Parse(body.c_str());
    return doc.IsObject() && doc.HasMember("data/rss") ? doc["data/rss"].GetUint() : 0;
}

// Shared by every subscriber and changed on the pool's threads while run polls it, hence the
// atomics.
struct totals {
    std::atomic<unsigned int> ready{0};
    std::atomic<unsigned int> done{0};
    std::atomic<unsigned int> failed{0};
    std::atomic<unsigned long> out_of_order{0};
};

// One client connection: connect, handshake, subscribe, then one read after another, each step
// started by the handler of the one before. The captured shared_ptr keeps the object alive while
// an operation is pending. The strand keeps its handlers from overlapping when several threads run
// the io_context, so the plain members need no lock.
class subscriber : public std::enable_shared_from_this<subscriber> {
  public:
    subscriber(net::io_context& io, totals& t, unsigned int events)
        : ws_(net::make_strand(io)), totals_(t), events_(events) {
        // Room for every sample up front, so that no reallocation disturbs the timing of a burst.
        latencies_.reserve(events);
    }

    void start(const tcp::endpoint& ep) {
        beast::get_lowest_layer(ws_).async_connect(
            ep, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->fail();
                self->ws_.async_handshake("localhost", "/v1/ws", [self](beast::error_code ec2) {
                    if (ec2) return self->fail();
                    self->subscribe();
                });
            });
    }

    // Unlocked: run reads it only after joining the pool.
    const std::vector<float>& latencies() const { return latencies_; }
    // Only once the client's threads have ended.
    void close() { beast::get_lowest_layer(ws_).close(); }

  private:
    void subscribe() {
        // Static because async_write keeps only a view of the bytes, which must outlive the
        // operation.
        static const std::string request = R"({"id":1,"op":"subscribe","path":"data/tick"})";
        ws_.async_write(net::buffer(request),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->fail();
                            self->read();
                        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail();
            self->on_message();
        });
    }

    void on_message() {
        // Taken before the parsing, so that the client's JSON work on this message stays out of
        // its latency.
        const double received = now_us();
        const std::string text = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer; without this the next text would begin with the old
        // message.
        buffer_.consume(buffer_.size());
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        if (doc.HasMember("id")) {
            ++totals_.ready;
        } else if (doc.HasMember("seq")) {
            const auto seq = doc["seq"].GetUint64();
            // Sequence numbers must rise strictly, starting above 0. For 3, 5, 5, 4 the second 5
            // and the 4 are counted, while the step from 3 to 5 is not.
            if (seq <= last_seq_) ++totals_.out_of_order;
            last_seq_ = seq;
            // The event's value is its publishing time. The subtraction is done in double and only
            // the small difference is narrowed: near 1e9 microseconds, about 17 minutes of uptime,
            // a float has steps of 64.
            latencies_.push_back(static_cast<float>(received - doc["value"].GetDouble()));
            if (latencies_.size() == events_) {
                ++totals_.done;
                return;  // stop reading: the session stays open until exit
            }
        }
        read();
    }

    // Counts a subscriber once at most and starts no further operation, which ends its chain.
    // Nothing is read after the last event, so no subscriber lands in both done and failed.
    void fail() {
        if (!failed_) ++totals_.failed;
        failed_ = true;
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    totals& totals_;
    const unsigned int events_;
    std::uint64_t last_seq_ = 0;
    std::vector<float> latencies_;
    bool failed_ = false;
};

// Polls every 5 ms, so a time taken after it returns can lag the event by about that much. False
// means the limit passed first.
template <typename F>
bool wait_for(F&& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

constexpr const char* usage =
    "usage: api_fanout_bench [--port 9501] [--clients 1000] [--events 1000]\n"
    "                        [--interval-us 0] [--threads 1] [--settle-s 0]\n";

int run(unsigned short port, unsigned int clients, unsigned int events, unsigned int interval_us,
        unsigned int threads, unsigned int settle_s) {
    // Each subscriber holds a descriptor, so the soft limit is raised to the hard one, which needs
    // no privilege.
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);

    const unsigned int rss_idle = server_rss_kib(port);

    net::io_context io;
    // Keeps io.run() from returning when no operation is pending, as when all subscribers have
    // stopped reading. The threads therefore end only through io.stop().
    auto guard = net::make_work_guard(io);
    totals t;
    std::vector<std::shared_ptr<subscriber>> subs;
    const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
    for (unsigned int i = 0; i < clients; ++i) {
        subs.push_back(std::make_shared<subscriber>(io, t, events));
        subs.back()->start(ep);
    }
    std::vector<std::thread> pool;
    for (unsigned int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

    // A single failure ends the run, since the figures would be for fewer clients than asked.
    if (!wait_for([&] { return t.ready + t.failed >= clients; }, std::chrono::seconds(60)) ||
        t.failed != 0) {
        std::printf("subscribing failed: %u of %u ready, %u failed\n", t.ready.load(), clients,
                    t.failed.load());
        io.stop();
        for (auto& th : pool) th.join();
        return 1;
    }
    const unsigned int rss_subscribed = server_rss_kib(port);

    // Has to come before the publish command, which loads the interval once when it starts.
    http_request(port, http::verb::put, "/v1/nodes/config/publishIntervalUs",
                 std::to_string(interval_us));
    const double start = now_us();
    // Returns once the server has made all changes and answered, while the pool is already
    // receiving. 1000 events at 1000 us take at least one second here.
    http_request(port, http::verb::put, "/v1/nodes/command/publish", std::to_string(events));
    const double published = now_us();
    const bool complete =
        wait_for([&] { return t.done + t.failed >= clients; }, std::chrono::seconds(300));
    const double finished = now_us();
    // Read while the subscribers' connections are still open.
    const unsigned int rss_after = server_rss_kib(port);
    io.stop();
    for (auto& th : pool) th.join();

    std::vector<float> all;
    // Widened before multiplying: 100000 clients with 100000 events exceed 32 bits.
    all.reserve(static_cast<std::size_t>(clients) * events);
    unsigned int complete_sessions = 0;
    for (auto& s : subs) {
        all.insert(all.end(), s->latencies().begin(), s->latencies().end());
        if (s->latencies().size() == events) ++complete_sessions;
    }
    std::sort(all.begin(), all.end());
    // Needs the sorted samples. With 1000 of them p = 0.50 picks index 500; the min keeps p = 1 at
    // 999, inside the vector.
    auto pct = [&](double p) {
        return all.empty()
                   ? 0.0
                   : static_cast<double>(
                         all[std::min(all.size() - 1, static_cast<std::size_t>(
                                                          p * static_cast<double>(all.size())))]);
    };
    std::printf("subscribers %u, events %u, publish interval %u us, client threads %u\n", clients,
                events, interval_us, threads);
    std::printf(
        "complete: %s; sessions with every event: %u; failed sessions: %u; "
        "out-of-order events: %lu\n",
        complete ? "yes" : "no", complete_sessions, t.failed.load(), t.out_of_order.load());
    std::printf("delivered %zu events in %.1f ms (publishing took %.1f ms): %.0f events/s\n",
                all.size(), (finished - start) / 1e3, (published - start) / 1e3,
                static_cast<double>(all.size()) / ((finished - start) / 1e6));
    std::printf("publish to receipt: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50) / 1e3,
                pct(0.99) / 1e3, all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e3);
    std::printf("server RSS: idle %u KiB, subscribed %u KiB, after %u KiB\n", rss_idle,
                rss_subscribed, rss_after);
    if (settle_s > 0) {
        // The pool is joined, so no handler can be using a socket. This drops the TCP connection
        // without a WebSocket close frame.
        for (auto& s : subs) s->close();
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        std::printf("server RSS %u s after the subscribers left: %u KiB\n", settle_s,
                    server_rss_kib(port));
    }
    // Success takes all three: finished in time, no failed session, nothing out of order.
    return complete && t.failed == 0 && t.out_of_order == 0 ? 0 : 1;
}

}  // namespace

// Options come in name and value pairs. A missing value becomes an empty string and is refused, as
// is "12x", where end stops at the x. Exit status 2 means bad usage, 1 a failed run.
int main(int argc, char** argv) {
    unsigned short port = 9501;
    unsigned int clients = 1000, events = 1000, interval_us = 0, threads = 1, settle_s = 0;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--help") == 0) {
            (void)std::fputs(usage, stdout);
            return 0;
        }
        const char* text = i + 1 < argc ? argv[i + 1] : "";
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        unsigned int* target = nullptr;
        if (std::strcmp(argv[i], "--clients") == 0) target = &clients;
        if (std::strcmp(argv[i], "--events") == 0) target = &events;
        if (std::strcmp(argv[i], "--interval-us") == 0) target = &interval_us;
        if (std::strcmp(argv[i], "--threads") == 0) target = &threads;
        if (std::strcmp(argv[i], "--settle-s") == 0) target = &settle_s;
        const bool is_port = std::strcmp(argv[i], "--port") == 0;
        if ((target == nullptr && !is_port) || *text == '\0' || *end != '\0' ||
            v > (is_port ? 65535UL : 0xffffffffUL)) {
            (void)std::fprintf(stderr, "api_fanout_bench: bad option %s\n%s", argv[i], usage);
            return 2;
        }
        if (is_port)
            port = static_cast<unsigned short>(v);
        else
            *target = static_cast<unsigned int>(v);
    }
    // With no thread nothing would run the handlers, and the wait for the subscriptions would last
    // its full 60 seconds.
    if (threads == 0) threads = 1;
    try {
        return run(port, clients, events, interval_us, threads, settle_s);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "api_fanout_bench: %s\n", e.what());
        return 1;
    }
}
