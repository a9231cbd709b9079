// Soak run against both daemons on the board emulator (see README.md): mixed
// HTTP, WebSocket and SSE clients for a long time while the board cycles
// through faults; every minute the daemons' memory, descriptors, threads and
// the request latencies of that minute; the events of every subscriber
// checked against /v1/history. Exits 1 when an event check failed.
//
//   soak --lumo-port P --kesta-port Q --control-socket PATH --emulator-pid PID
//        [--minutes 60] [--csv FILE] [--fault-seconds 90] [--normal-seconds 60]
//        [--warmup-minutes 5] [--clients 16] [--kesta-clients 4] [--seed N]
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace po = boost::program_options;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- options

struct options {
    // The defaults here match those given to the option parser in main, which writes straight into
    // these fields. The fields without a meaningful default are required on the command line.
    unsigned short lumo_port = 0;
    unsigned short kesta_port = 0;
    std::string control_socket;
    int emulator_pid = 0;
    double minutes = 60;
    std::string csv;
    int fault_seconds = 90;
    int normal_seconds = 60;
    double warmup_minutes = 5;
    int clients = 16;
    int kesta_clients = 4;
    unsigned seed = 1;
};

options opt;
// These globals, like the counters further down, need no lock: one thread runs the io_context, so
// another task can only run while this one is suspended in a co_await. A value read before a
// co_await may have changed after it.
bool stopping = false;
clock_type::time_point start_time;

// Seconds since the start of the run, the time base shared by the stream timelines, the samples
// and the start of the second fault round.
double elapsed_s() {
    return std::chrono::duration<double>(clock_type::now() - start_time).count();
}

// Answers and messages from the daemons are bounded by these.
constexpr std::size_t max_body = 4 << 20;
// Limits the unfinished rest that an SSE reader keeps after it has taken out all complete lines; a
// longer one ends the stream as malformed.
constexpr std::size_t max_sse_line = 1 << 20;
// Per connection: events that arrived and still wait to be compared with the history.
constexpr std::size_t max_pending_events = 200000;
// Per daemon: beyond this the oldest entries go, even when an open check has not reached them yet.
constexpr std::size_t max_history_kept = 200000;
// Per latency list: later values are dropped, so the percentiles then describe the first 4,000,000
// requests.
constexpr std::size_t max_latencies = 4000000;
// A change in the history that no live subscriber received within this long
// is counted as lost.
constexpr auto grace = 10s;
// A subscriber that leaves keeps reading this long first, so that what was
// already published when it decided to leave has arrived.
constexpr auto drain = 5s;
// A load request without an answer by then counts as "no answer". Well above
// the ~30 s a silent module's exchange takes, so that longer waits show in
// the latencies.
constexpr auto request_timeout = 120s;

// The error code is taken and ignored, so a cancelled timer ends the wait early instead of
// throwing. A duration of zero or less returns without a real wait, which the minute loop relies
// on when it is late.
net::awaitable<void> sleep_for(clock_type::duration d) {
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(d);
    boost::system::error_code ec;
    co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// Received values and history values both go through this function, so they can be compared as
// text: equal JSON values in the same member order give the same string, whatever blanks the
// daemon sent.
std::string to_json(const rapidjson::Value& v) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v.Accept(w);
    return {sb.GetString(), sb.GetSize()};
}

// ---------------------------------------------------------------- statistics

enum class req_class { fast, serial };

// Collects up to max_latencies values and silently ignores the rest, which bounds the memory of a
// long run.
struct latency_set {
    std::vector<double> ms;
    void add(double v) {
        if (ms.size() < max_latencies) ms.push_back(v);
    }
};

struct pct {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Takes its own copy to sort, and gives all zeros with n = 0 for an empty list.
pct percentiles(std::vector<double> v) {
    pct r;
    r.n = v.size();
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // Nearest rank: the smallest value that at least a share q of the values does not exceed.
        // With 10 values p50 is ceil(5.0) - 1 = index 4 and p99 is ceil(9.9) - 1 = index 9, the
        // largest. The min below keeps rounding from going past the end.
        auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
        return v[std::min(i, v.size() - 1)];
    };
    r.p50 = at(0.5);
    r.p99 = at(0.99);
    r.max = v.back();
    return r;
}

// The minute figures are emptied by each sample, the others grow for the whole run and feed the
// summary. The two classes are kept apart so that waits for the serial line do not hide the
// latency of the other requests.
struct request_stats {
    latency_set minute_fast, minute_serial, all_fast, all_serial;
    std::map<int, unsigned long> by_status;  // 0: no answer (connect, time-out, reset)
    std::map<int, unsigned long> minute_status;
    unsigned long requests = 0;
    void record(req_class c, int status, double ms) {
        ++requests;
        ++by_status[status];
        ++minute_status[status];
        // A request without an answer is counted by status but adds no latency, since its time
        // says only how long the client waited before it gave up.
        if (status == 0) return;
        (c == req_class::fast ? minute_fast : minute_serial).add(ms);
        (c == req_class::fast ? all_fast : all_serial).add(ms);
    }
};

// One set of counters for the subscribers of the whole run. Apart from the totals, a counter is
// either a failure, summed by failures(), or information that leaves the result alone.
struct integrity {
    unsigned long matched = 0;       // received events found in the history
    unsigned long lost = 0;          // history entries a subscriber should have had
    unsigned long duplicate = 0;     // the same seq twice on one connection
    unsigned long out_of_order = 0;  // a path's seq going back on one connection
    unsigned long mismatch = 0;      // seq received with another path or value than the history's
    unsigned long unexpected = 0;    // seq received that the history has not for these paths
    unsigned long resume_snapshot = 0;  // SSE resume that sent snapshots
    unsigned long catchup_gap = 0;      // WebSocket came back and the history lacked what it missed
    unsigned long history_gap = 0;      // the history follower found seqs missing
    unsigned long run_change = 0;       // a daemon's run identifier changed
    unsigned long unexpected_close = 0;    // a subscriber connection the daemon ended
    unsigned long cross_path_reorder = 0;  // informational: seqs of different paths swapped
    unsigned long resume_too_old = 0;      // informational: came back after the kept window
    unsigned long late = 0;                // informational: arrived after it was counted lost
    unsigned long events = 0;
    unsigned long connections = 0;
    unsigned long sse_resumes = 0;   // SSE streams resumed with Last-Event-ID
    unsigned long ws_comebacks = 0;  // WebSocket sessions back that checked the history
    // Leaves out the counters marked informational and also unexpected_close: a connection ended
    // by the daemon does not by itself fail the run, only events that went missing or wrong do.
    unsigned long failures() const {
        return lost + duplicate + out_of_order + mismatch + unexpected + resume_snapshot +
               catchup_gap + history_gap + run_change;
    }
};

// ---------------------------------------------------------------- daemon

struct history_entry {
    // Numbers the changes of one daemon run across all its paths, which is why a hole in the
    // sequence shows that entries are missing.
    std::uint64_t seq;
    std::string path;
    std::string value;  // the value or the error, as JSON
};

// Declared ahead because the two types refer to each other: the daemon's context keeps the checks
// alive, and each check points back to the context for its history.
struct conn_check;

// What the tasks for one daemon share. The history follower fills the history part, subscribers
// add their checks, HTTP clients record into stats. Tasks hold it by reference, so it must outlive
// the io_context that owns them.
struct daemon_ctx {
    std::string name;
    unsigned short port = 0;
    std::string exe;
    request_stats stats;
    // Nodes, from /v1/info/.
    std::vector<std::string> fast_nodes, serial_nodes, subscribable;
    // The same paths as `subscribable`, for the lookup that leaves out history entries of nodes
    // without a subscription.
    std::set<std::string> subscribable_set;
    // The history follower.
    std::string run;
    // Also used by the subscribers as the position of the daemon "now", and as the point up to
    // which a retired check can be decided.
    std::uint64_t next = 0;         // "next" of the latest poll
    std::uint64_t follow_from = 0;  // entries after this one are known
    // Ascending by seq without duplicates; conn_check::check searches it by bisection and merges
    // along it.
    std::deque<history_entry> history;
    // When a poll was made and how far the history reached with it; horizon() derives the age of a
    // seq from these pairs.
    std::deque<std::pair<clock_type::time_point, std::uint64_t>> polls;
    // Ranges of seqs, both ends included, that the history skipped. Events in them can be judged
    // neither lost nor unexpected.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    // Shared with the subscriber that made the check. It stays here after the connection has
    // closed, until the history has been read far enough to decide it.
    std::vector<std::shared_ptr<conn_check>> checks;
    // Set once the follower knows where the history starts. No subscriber of the amplifier daemon
    // is started before that, since arming a check needs a position to start from.
    bool follower_ready = false;
    int pid = 0;
    // Stays true once the process was seen to vanish, even if a new one takes its place, and fails
    // the run.
    bool gone = false;
    long heap_kb = -1;  // the daemon's heap in use, from its /metrics

    // The newest seq the history held at least `grace` ago.
    std::uint64_t horizon() const {
        // Takes the furthest poll that is at least `grace` old. With polls at 0 s (next 100) and 5
        // s (next 120), at 12 s only the first is older than 10 s, so the horizon is 100 and
        // events 101 to 120 may still be on their way.
        std::uint64_t h = follow_from;
        auto limit = clock_type::now() - grace;
        for (const auto& [t, n] : polls)
            if (t <= limit) h = std::max(h, n);
        return h;
    }
    bool in_gap(std::uint64_t seq) const {
        return std::any_of(gaps.begin(), gaps.end(),
                           [&](const auto& g) { return seq >= g.first && seq <= g.second; });
    }
};

// Shared by all subscribers, so the totals printed beside a daemon's sample are those of the whole
// run.
integrity integ;

// ---------------------------------------------------------------- HTTP

std::string host_of(unsigned short port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Status 0 stands for no answer at all, whatever the reason; the body is then empty and keep_alive
// false, so callers drop the connection.
struct http_answer {
    int status = 0;
    std::string body;
    bool keep_alive = false;
};

// The buffer belongs to the stream: a read may take in bytes beyond one answer, and the next
// exchange on the same connection must begin with them.
struct http_conn {
    explicit http_conn(net::any_io_executor ex) : stream(std::move(ex)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
};

net::awaitable<bool> connect(beast::tcp_stream& s, unsigned short port) {
    boost::system::error_code ec;
    // The deadline stays set on the stream after this function returns, so whoever uses the stream
    // next must set a new one or switch it off.
    s.expires_after(5s);
    co_await s.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                             net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
}

// Sends one request and reads its answer on a connection that is already open. The target and body
// are references, so the caller has to await the call in the same expression when it passes
// temporaries. After a status of 0 the connection must not be used again.
net::awaitable<http_answer> exchange(http_conn& c, unsigned short port, http::verb verb,
                                     const std::string& target, const std::string& body,
                                     bool keep_alive, std::chrono::seconds timeout) {
    http_answer a;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_of(port));
    req.keep_alive(keep_alive);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    boost::system::error_code ec;
    // One deadline for both directions: the time used for writing is missing from the time left
    // for reading.
    c.stream.expires_after(timeout);
    co_await http::async_write(c.stream, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return a;
    http::response_parser<http::string_body> parser;
    // An answer beyond the limit ends the read with an error and so counts as no answer.
    parser.body_limit(max_body);
    parser.header_limit(64 * 1024);
    co_await http::async_read(c.stream, c.buffer, parser,
                              net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return a;
    a.status = static_cast<int>(parser.get().result_int());
    a.keep_alive = parser.get().keep_alive();
    a.body = std::move(parser.get().body());
    co_return a;
}

// One request on a fresh connection.
net::awaitable<http_answer> request(unsigned short port, http::verb verb, const std::string& target,
                                    const std::string& body = {},
                                    std::chrono::seconds timeout = 45s) {
    http_conn c(co_await net::this_coro::executor);
    if (!co_await connect(c.stream, port)) co_return http_answer{};
    // keep_alive false asks the daemon to close after the answer. The time-out starts after the
    // connect, which has its own 5 s.
    auto a = co_await exchange(c, port, verb, target, body, false, timeout);
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return a;
}

// ---------------------------------------------------------------- event checks

// One subscriber connection: what it received, checked against the history
// from `from` (exclusive) on.
struct conn_check {
    // Life of a check: new_check() registers it, events collect in `pending`, arm() sets the seq
    // from which the connection must be complete, run_checks() compares step by step up to the
    // horizon, and retire() sets the last seq to compare once the connection has ended.
    std::string name;
    daemon_ctx* d = nullptr;
    // Until then the subscriptions are not known to be in place, so a missing event proves nothing
    // and check() does nothing.
    bool armed = false;
    std::uint64_t from = 0;     // events after this seq must all arrive
    bool resumed = false;       // an SSE stream resumed with Last-Event-ID
    // Only rises while the daemon's run stays the same. Events at or below it have been judged
    // already and are not taken into `pending` again.
    std::uint64_t checked = 0;  // checked up to here
    // Set by retire(); once the comparison has reached it, the check is removed.
    std::uint64_t retire_at = 0;
    bool retiring = false;
    std::uint64_t last_seq = 0;  // in arrival order
    // Differs from last_seq when events of different paths overtake each other: after 7, 9, 8
    // last_seq is 8 and max_seq is 9.
    std::uint64_t max_seq = 0;
    // The newest seq of each path, since order is only demanded within one path.
    std::map<std::string, std::uint64_t> path_seq;
    std::set<std::uint64_t> recent;  // seqs received, for duplicates (trimmed)
    // Arrived, not yet compared, in order of arrival; check() sorts the part it takes out.
    std::vector<history_entry> pending;
    // Not checked before this: a resumed stream's backlog comes after its
    // header, which may come long after the events were published.
    clock_type::time_point hold_until{};
    std::set<std::uint64_t> counted_lost;  // bounded: lost and not yet arrived
    // An SSE stream's course, in seconds of the run (< 0: not yet), told with
    // its first loss: which side let an event go is read from it.
    double t_request = -1, t_header = -1, t_first_event = -1, t_leave = -1, t_close = -1;
    std::uint64_t first_seq = 0, received = 0;
    bool timeline_told = false;

    void tell_timeline() {
        // Printed at most once per connection. WebSocket connections never set t_request and so
        // have no timeline.
        if (timeline_told || t_request < 0) return;
        timeline_told = true;
        auto at = [](double t) { return t < 0 ? std::string("-") : std::to_string(t); };
        std::printf(
            "[%s] stream: request at %s s, header %s, first event %s (seq %llu), decided to "
            "leave %s, closed %s; %llu events, last seq %llu\n",
            name.c_str(), at(t_request).c_str(), at(t_header).c_str(), at(t_first_event).c_str(),
            static_cast<unsigned long long>(first_seq), at(t_leave).c_str(), at(t_close).c_str(),
            static_cast<unsigned long long>(received), static_cast<unsigned long long>(max_seq));
    }

    // Takes in one event in the order it arrived. Duplicates and wrong order show at once and are
    // counted here; whether anything is missing or has a wrong value can only be told later,
    // against the history.
    void on_event(std::uint64_t seq, const std::string& path, std::string value) {
        ++integ.events;
        if (recent.count(seq)) {
            ++integ.duplicate;
            std::printf("[%s] duplicate seq %llu (%s)\n", name.c_str(),
                        static_cast<unsigned long long>(seq), path.c_str());
            return;
        }
        recent.insert(seq);
        // Drops the smallest seq, so about the newest 20,000 are remembered; a repeat of an older
        // one is not recognised as a duplicate.
        if (recent.size() > 20000) recent.erase(recent.begin());
        if (received++ == 0) {
            first_seq = seq;
            t_first_event = elapsed_s();
        }
        // A path seen for the first time starts at 0, which no seq is below, so its first event is
        // never out of order.
        auto& ps = path_seq[path];
        if (seq < ps) {
            ++integ.out_of_order;
            std::printf("[%s] seq %llu of %s after %llu\n", name.c_str(),
                        static_cast<unsigned long long>(seq), path.c_str(),
                        static_cast<unsigned long long>(ps));
        }
        // The maximum is kept, so one event that came late does not make the next regular one look
        // wrong. After 10, 8, 11 on one path only the 8 is counted.
        ps = std::max(ps, seq);
        if (seq < last_seq) ++integ.cross_path_reorder;
        last_seq = seq;
        max_seq = std::max(max_seq, seq);
        // The event was counted as lost and now arrives. `lost` is not taken back; `late` tells
        // how many of the losses were only slow.
        if (counted_lost.erase(seq) > 0) {
            ++integ.late;
            std::printf("[%s] seq %llu arrived after it was counted lost\n", name.c_str(),
                        static_cast<unsigned long long>(seq));
        }
        // Either from before the connection was armed or in a stretch already compared; kept, it
        // would be reported as unexpected in the next check.
        if (armed && seq <= checked) return;
        if (pending.size() >= max_pending_events) return;
        pending.push_back({seq, path, std::move(value)});
    }

    // From here on everything after `f` must arrive. What is pending up to `f` goes, because those
    // events may have come while some subscriptions were still missing and would not be complete.
    void arm(std::uint64_t f) {
        armed = true;
        from = f;
        checked = f;
        std::erase_if(pending, [&](const history_entry& e) { return e.seq <= f; });
    }

    // Compares what arrived with the history up to `upto`.
    void check(std::uint64_t upto) {
        // Nothing new to compare: the horizon often stands still between two polls.
        if (!armed || upto <= checked) return;
        std::vector<history_entry> got;
        std::vector<history_entry> later;
        // Only the part up to `upto` is judged now; later events wait until the history is old
        // enough for them.
        for (auto& e : pending) (e.seq <= upto ? got : later).push_back(std::move(e));
        pending = std::move(later);
        // The merge below needs both sides ascending by seq, and arrival order is not.
        std::sort(got.begin(), got.end(),
                  [](const auto& a, const auto& b) { return a.seq < b.seq; });
        // The first history entry after the part already checked. Walks history and arrivals side
        // by side: with history 5, 6, 8 and arrivals 5, 8, the 5 matches, 6 is lost because the
        // next arrival is already 8, and then 8 matches.
        auto it =
            std::upper_bound(d->history.begin(), d->history.end(), checked,
                             [](std::uint64_t s, const history_entry& e) { return s < e.seq; });
        std::size_t gi = 0;
        for (; it != d->history.end() && it->seq <= upto; ++it) {
            // A change of a node that cannot be subscribed to was never sent, so its absence is no
            // loss.
            if (!d->subscribable_set.count(it->path)) continue;
            while (gi < got.size() && got[gi].seq < it->seq) unexpected_event(got[gi++]);
            if (gi < got.size() && got[gi].seq == it->seq) {
                // The same seq must mean the same change: both the path and the JSON text of the
                // value or error have to agree.
                if (got[gi].path != it->path || got[gi].value != it->value) {
                    ++integ.mismatch;
                    std::printf("[%s] seq %llu: received %s=%s, history %s=%s\n", name.c_str(),
                                static_cast<unsigned long long>(it->seq), got[gi].path.c_str(),
                                got[gi].value.c_str(), it->path.c_str(), it->value.c_str());
                } else {
                    ++integ.matched;
                }
                ++gi;
            } else if (!d->in_gap(it->seq)) {
                ++integ.lost;
                // Remembered so that a later arrival can be recognised. At most 1000 are held,
                // which bounds the set when a connection misses very much.
                if (counted_lost.size() < 1000) counted_lost.insert(it->seq);
                tell_timeline();
                std::printf("[%s] lost seq %llu (%s=%s) on a %s stream from seq %llu\n",
                            name.c_str(), static_cast<unsigned long long>(it->seq),
                            it->path.c_str(), it->value.c_str(), resumed ? "resumed" : "fresh",
                            static_cast<unsigned long long>(from));
            }
        }
        while (gi < got.size()) unexpected_event(got[gi++]);
        // Moves on even when events were lost, so each loss is counted once per connection.
        checked = upto;
    }

    void unexpected_event(const history_entry& e) {
        // Seqs inside a known hole, or from before the follower started, cannot be looked up, so
        // they are no evidence of a wrong event.
        if (d->in_gap(e.seq) || e.seq <= d->follow_from) return;
        ++integ.unexpected;
        std::printf("[%s] seq %llu (%s) not in the history for these paths\n", name.c_str(),
                    static_cast<unsigned long long>(e.seq), e.path.c_str());
    }
};

// Registers the check with the daemon, unarmed. The follower then sees it on every poll but
// compares nothing until it is armed.
std::shared_ptr<conn_check> new_check(daemon_ctx& d, std::string name) {
    auto c = std::make_shared<conn_check>();
    c->name = std::move(name);
    c->d = &d;
    d.checks.push_back(c);
    ++integ.connections;
    return c;
}

// The connection is gone: what was in the history when it decided to leave
// must have arrived.
void retire(const std::shared_ptr<conn_check>& c, std::uint64_t upto) {
    // The end is the later of `upto` and the newest seq received, so every event that did arrive
    // is compared too. With upto 0 the connection is judged only up to its own newest event.
    c->retiring = true;
    c->retire_at = std::max(upto, c->max_seq);
}

// Parses a history answer, appends its entries to `out`; false when it is
// not one.
bool parse_history(const std::string& body, std::string& run, std::uint64_t& next,
                   std::vector<history_entry>& out) {
    // The three members are checked before use because rapidjson's accessors assert the type.
    // Entries already appended stay in `out` when a later one is malformed, so callers use the
    // list only after true.
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("entries") ||
        !doc["entries"].IsArray() || !doc.HasMember("next") || !doc["next"].IsUint64() ||
        !doc.HasMember("run") || !doc["run"].IsString())
        return false;
    run = doc["run"].GetString();
    next = doc["next"].GetUint64();
    for (const auto& e : doc["entries"].GetArray()) {
        if (!e.IsObject() || !e.HasMember("seq") || !e["seq"].IsUint64() || !e.HasMember("path") ||
            !e["path"].IsString())
            return false;
        // An entry carries a value or an error; either is kept as JSON text, the same form
        // parse_event() gives to a received event. With neither it is empty.
        std::string v = e.HasMember("value")   ? to_json(e["value"])
                        : e.HasMember("error") ? to_json(e["error"])
                                               : std::string();
        out.push_back({e["seq"].GetUint64(), e["path"].GetString(), std::move(v)});
    }
    return true;
}

void run_checks(daemon_ctx& d) {
    // Open connections are compared only up to here, which gives each change the grace time to
    // arrive.
    auto h = d.horizon();
    for (auto& c : d.checks) {
        if (c->retiring) {
            // A closed connection receives nothing more, so no grace is needed. It only has to
            // wait until the follower itself has read the history up to that seq; otherwise events
            // would be reported as unknown.
            if (d.next >= c->retire_at) c->check(c->retire_at);
        } else if (clock_type::now() >= c->hold_until) {
            c->check(h);
        }
    }
    // Decided checks go. One that was never armed goes without a comparison, because nothing says
    // from where on it should have been complete.
    std::erase_if(d.checks, [&](const auto& c) {
        return c->retiring && (!c->armed || c->checked >= c->retire_at);
    });
    // Keep the history as far back as an open check needs it, and a while.
    std::uint64_t keep_from = d.next;
    // A check that is not armed yet has `from` 0 and so holds the whole history, because the seq
    // it will be armed at is not known yet.
    for (const auto& c : d.checks) keep_from = std::min(keep_from, c->armed ? c->checked : c->from);
    // Keeps 5000 seqs behind the oldest one still needed: with keep_from 12000 entries up to seq
    // 6999 are dropped. The size limit comes first and applies regardless of open checks.
    while (!d.history.empty() &&
           (d.history.size() > max_history_kept ||
            (d.history.front().seq + 5000 < keep_from && d.history.front().seq < keep_from)))
        d.history.pop_front();
}

// Polls /v1/history?since=next twice a second and checks every subscriber.
net::awaitable<void> history_follower(daemon_ctx& d) {
    // One connection is kept for all polls and replaced after a failure or when the daemon closes
    // it.
    std::optional<http_conn> c;
    while (!stopping) {
        if (!c) {
            c.emplace(co_await net::this_coro::executor);
            if (!co_await connect(c->stream, d.port)) c.reset();
        }
        if (c) {
            auto target = "/v1/history?since=" + std::to_string(d.next);
            auto t = clock_type::now();
            auto a = co_await exchange(*c, d.port, http::verb::get, target, {}, true, 20s);
            std::string run;
            std::uint64_t next = 0;
            std::vector<history_entry> entries;
            // A failed or malformed answer changes nothing: the next poll asks again from the same
            // seq, so no entry is skipped by it.
            if (a.status == 200 && parse_history(a.body, run, next, entries)) {
                // Another run identifier means the daemon began a new numbering, so seqs held from
                // before cannot be compared with the new ones.
                if (!d.run.empty() && run != d.run) {
                    ++integ.run_change;
                    std::printf("[%s] run changed from %s to %s\n", d.name.c_str(), d.run.c_str(),
                                run.c_str());
                    d.history.clear();
                    d.follow_from = 0;
                    d.next = 0;
                    // The subscribers still hold these objects, so they are disarmed as well as
                    // removed from the list: later events on them are stored but never judged.
                    for (auto& ch : d.checks) ch->armed = false;
                    d.checks.clear();
                    d.run = run;
                    continue;
                }
                d.run = run;
                if (!d.follower_ready) {
                    // Start from what the history holds now.
                    d.follow_from = entries.empty() ? next : entries.front().seq - 1;
                    d.next = d.follow_from;
                    d.follower_ready = true;
                }
                for (auto& e : entries) {
                    // Already known, so it is skipped; this keeps the history free of duplicates.
                    if (e.seq <= d.next) continue;
                    // Seqs run without holes, so a jump means that the daemon dropped entries
                    // before they were read. After 40, an entry 44 records the gap 41 to 43, which
                    // the checks then leave out.
                    if (e.seq != d.next + 1) {
                        ++integ.history_gap;
                        d.gaps.emplace_back(d.next + 1, e.seq - 1);
                        std::printf("[%s] history lacks seq %llu to %llu\n", d.name.c_str(),
                                    static_cast<unsigned long long>(d.next + 1),
                                    static_cast<unsigned long long>(e.seq - 1));
                    }
                    d.next = e.seq;
                    d.history.push_back(std::move(e));
                }
                // The answer's `next` may be beyond its last entry; taking the larger one keeps
                // the position from going back.
                d.next = std::max(d.next, next);
                d.polls.emplace_back(t, d.next);
                // Leaves at the front the newest poll that is old enough for the horizon. At 10.6
                // s the limit is 0.6 s: of polls at 0, 0.5 and 1.0 s the first goes, and 0.5
                // stays.
                while (d.polls.size() > 2 && d.polls[1].first <= clock_type::now() - grace)
                    d.polls.pop_front();
                // Run here, right after the history has grown, so the checks see a history that
                // matches d.next.
                run_checks(d);
            }
            if (!a.keep_alive || a.status == 0) c.reset();
        }
        co_await sleep_for(500ms);
    }
}

// The daemon's heap in use, from its /metrics every 20 s: what it holds,
// without the pages its allocator keeps resident.
net::awaitable<void> heap_follower(daemon_ctx& d) {
    static const std::string name = "dh_heap_in_use_bytes ";
    while (!stopping) {
        auto a = co_await request(d.port, http::verb::get, "/metrics", {}, 20s);
        if (a.status == 200) {
            // The newline in front makes the name match only at the start of a line, not in the
            // comment lines that describe the metric. Bytes become KB; when the line is absent the
            // last value stands.
            auto pos = a.body.find("\n" + name);
            if (pos != std::string::npos)
                d.heap_kb = std::atol(a.body.c_str() + pos + 1 + name.size()) / 1024;
        }
        co_await sleep_for(20s);
    }
}

// The seq the history has reached, asked now (for arming a check).
net::awaitable<std::optional<std::uint64_t>> history_now(daemon_ctx& d) {
    // Uses a connection of its own, apart from the follower's. Nothing is returned when the
    // request fails or the daemon's run has changed; the caller's connection then stays unarmed
    // and is not judged for losses.
    auto a = co_await request(d.port, http::verb::get,
                              "/v1/history?since=" + std::to_string(d.next), {}, 20s);
    std::string run;
    std::uint64_t next = 0;
    std::vector<history_entry> entries;
    if (a.status != 200 || !parse_history(a.body, run, next, entries) || run != d.run)
        co_return std::nullopt;
    co_return next;
}

// ---------------------------------------------------------------- WebSocket subscribers

struct event_fields {
    // An event without a seq is a snapshot of the present value; one with a seq is a change that
    // the history numbers too.
    bool is_event = false;
    bool has_seq = false;
    std::uint64_t seq = 0;
    std::string path, value;
    bool is_answer = false;
    // Subscriptions are sent with a number as id and the once-a-second read with a string, so this
    // tells their answers apart.
    bool numeric_id = false;
};

// Gives all flags false for text that is no JSON object, so callers need no error path of their
// own.
event_fields parse_event(const char* data, std::size_t size) {
    event_fields f;
    rapidjson::Document doc;
    doc.Parse(data, size);
    if (doc.HasParseError() || !doc.IsObject()) return f;
    if (doc.HasMember("event") && doc.HasMember("path") && doc["path"].IsString()) {
        f.is_event = true;
        f.path = doc["path"].GetString();
        if (doc.HasMember("seq") && doc["seq"].IsUint64()) {
            f.has_seq = true;
            f.seq = doc["seq"].GetUint64();
        }
        if (doc.HasMember("value"))
            f.value = to_json(doc["value"]);
        else if (doc.HasMember("error"))
            f.value = to_json(doc["error"]);
    } else if (doc.HasMember("id")) {
        f.is_answer = true;
        f.numeric_id = doc["id"].IsNumber();
    }
    return f;
}

// A WebSocket subscriber of every subscribable node. A churning one leaves
// after a random hold, stays away a while, comes back, subscribes again and
// looks for what it missed in the history; the other stays for the run.
net::awaitable<void> ws_subscriber(daemon_ctx& d, std::string name, bool churn, unsigned seed) {
    // Each task has its own generator, so its hold and pause times depend on its seed and not on
    // how the tasks interleave.
    std::mt19937 rng(seed);
    // Kept across connections: it is the point from which a comeback looks for what it missed.
    std::uint64_t last_seen = 0;  // newest seq of the last connection
    clock_type::time_point left{};
    while (!stopping) {
        websocket::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
        if (!co_await connect(beast::get_lowest_layer(ws), d.port)) {
            co_await sleep_for(2s);
            continue;
        }
        boost::system::error_code ec;
        // The connect left a 5 s deadline on the lowest layer, which would cut the session; the
        // WebSocket stream's own time-outs take over with the next line.
        beast::get_lowest_layer(ws).expires_never();
        // 10 s for the handshake, 60 s without traffic, and pings sent by this side so that a
        // quiet but healthy connection is not ended.
        ws.set_option(websocket::stream_base::timeout{10s, 60s, true});
        ws.read_message_max(1 << 20);
        co_await ws.async_handshake(host_of(d.port), "/v1/ws",
                                    net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            co_await sleep_for(2s);
            continue;
        }
        auto check = new_check(d, name);
        // The numeric ids are only counted, not matched: as many numeric answers as subscribable
        // nodes means that all requests have been answered.
        for (std::size_t i = 0; i < d.subscribable.size() && !ec; ++i) {
            std::string msg = "{\"id\":" + std::to_string(i) + ",\"op\":\"subscribe\",\"path\":\"" +
                              d.subscribable[i] + "\"}";
            co_await ws.async_write(net::buffer(msg), net::redirect_error(net::use_awaitable, ec));
        }
        beast::flat_buffer buf;
        std::size_t answers = 0;
        bool armed_asked = false;
        // A churning session holds for 20 to 89 s; the other gets 1000 hours, beyond any planned
        // run.
        auto hold = churn ? std::chrono::seconds(20 + rng() % 70) : std::chrono::hours(1000);
        auto until = clock_type::now() + hold;
        bool leaving = false;
        std::uint64_t leave_upto = 0;
        clock_type::time_point close_at{}, last_tick{};
        while (!ec && !stopping) {
            if (answers >= d.subscribable.size() && !armed_asked) {
                // Set before the request, so arming is tried once per connection. If it fails, the
                // connection stays unarmed and its losses are not judged.
                armed_asked = true;
                // Armed once every subscription is in place; a comeback first
                // finds what it missed in the history.
                if (churn && last_seen > 0) {
                    auto a =
                        co_await request(d.port, http::verb::get,
                                         "/v1/history?since=" + std::to_string(last_seen), {}, 20s);
                    std::string run;
                    std::uint64_t next = 0;
                    std::vector<history_entry> entries;
                    if (a.status == 200 && parse_history(a.body, run, next, entries) &&
                        run == d.run) {
                        // The first entry after last_seen must be its direct successor. With
                        // last_seen 500 a history starting at 501 is complete, while one starting
                        // at 620 no longer has 501 to 619.
                        if (!entries.empty() && entries.front().seq != last_seen + 1) {
                            ++integ.catchup_gap;
                            std::printf(
                                "[%s] back after %.0f s: history starts at %llu, missed from "
                                "%llu\n",
                                name.c_str(),
                                std::chrono::duration<double>(clock_type::now() - left).count(),
                                static_cast<unsigned long long>(entries.front().seq),
                                static_cast<unsigned long long>(last_seen + 1));
                        }
                        // The changes up to `next` were published partly while the client was
                        // away, so they are looked up in the history and not demanded from this
                        // connection.
                        check->arm(next);
                        ++integ.ws_comebacks;
                    }
                } else if (auto n = co_await history_now(d)) {
                    check->arm(*n);
                }
            }
            auto now = clock_type::now();
            if (!leaving && now >= until) {
                leaving = true;
                // Taken at the decision, not at the close: during the drain the client keeps
                // reading, so all changes up to this seq have time to arrive, while later ones are
                // not demanded.
                leave_upto = d.next;
                close_at = now + drain;
            }
            if (leaving && now >= close_at) break;
            // A read of a constant once a second: its answer ends the read
            // below, so that the loop looks at the clock while no event comes.
            if (now - last_tick >= 1s) {
                // The id is a string, so the answers are not taken for subscription answers.
                last_tick = now;
                static const std::string tick =
                    "{\"id\":\"tick\",\"op\":\"get\",\"path\":\"data/boosterTx\"}";
                co_await ws.async_write(net::buffer(tick),
                                        net::redirect_error(net::use_awaitable, ec));
                if (ec) break;
            }
            std::size_t n =
                co_await ws.async_read(buf, net::redirect_error(net::use_awaitable, ec));
            if (ec) break;
            auto f = parse_event(static_cast<const char*>(buf.data().data()), n);
            // One read delivers one whole message; the buffer is emptied so that the next does not
            // start behind it.
            buf.consume(buf.size());
            if (f.is_answer && f.numeric_id) ++answers;
            if (f.is_event && f.has_seq) check->on_event(f.seq, f.path, std::move(f.value));
        }
        // The daemon or the network ended the session, so nothing is known about what was still on
        // its way; only the stretch up to the newest event received is checked.
        if (ec && !stopping) {
            ++integ.unexpected_close;
            std::printf("[%s] connection ended: %s\n", name.c_str(), ec.message().c_str());
            retire(check, check->max_seq);
        } else {
            retire(check, leave_upto);
            boost::system::error_code ignore;
            co_await ws.async_close(websocket::close_code::normal,
                                    net::redirect_error(net::use_awaitable, ignore));
        }
        // Without a single event, the seq at which the check was armed serves as the point last
        // known.
        last_seen = check->max_seq > 0 ? check->max_seq : check->from;
        left = clock_type::now();
        // After a planned leave the client stays away for 5 to 39 s, which makes it miss changes;
        // after a failure it comes back in 2 s.
        co_await sleep_for(leaving ? std::chrono::seconds(5 + rng() % 35) : 2s);
    }
}

// ---------------------------------------------------------------- SSE subscribers

struct read_result {
    std::size_t n = 0;
    boost::system::error_code ec;
    bool timed_out = false;
};

// One read that gives up after `wait` (the socket stays usable).
net::awaitable<read_result> read_some_for(tcp::socket& s, net::mutable_buffer b,
                                          clock_type::duration wait) {
    read_result r;
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(wait);
    // A read on a plain socket has no deadline of its own, so a timer cancels it. The flag tells
    // this cancellation from one made elsewhere.
    t.async_wait([&](boost::system::error_code e) {
        if (!e) {
            r.timed_out = true;
            boost::system::error_code ignore;
            s.cancel(ignore);
        }
    });
    r.n = co_await s.async_read_some(b, net::redirect_error(net::use_awaitable, r.ec));
    t.cancel();
    // The abort that the timer caused is the expected end of a quiet wait and is not passed on as
    // an error; other errors are.
    if (r.timed_out && r.ec == net::error::operation_aborted) r.ec = {};
    co_return r;
}

// An SSE subscriber of every subscribable node; a churning one leaves and
// comes back with Last-Event-ID, and the missed events must come first.
net::awaitable<void> sse_subscriber(daemon_ctx& d, std::string name, bool churn, unsigned seed) {
    std::mt19937 rng(seed);
    // Both outlive the connection: the text goes back to the daemon in the request header, the
    // number tells from which seq on the resumed stream is checked.
    std::string last_id;
    std::uint64_t last_id_seq = 0;
    while (!stopping) {
        tcp::socket sock(co_await net::this_coro::executor);
        {
            // The connect uses a tcp_stream for its time-out and then gives up the socket, because
            // the timed reads below work on a plain one.
            beast::tcp_stream st(co_await net::this_coro::executor);
            if (!co_await connect(st, d.port)) {
                co_await sleep_for(2s);
                continue;
            }
            st.expires_never();
            sock = st.release_socket();
        }
        // All nodes go into one stream as repeated parameters: path=a&path=b.
        std::string target = "/v1/events?";
        for (std::size_t i = 0; i < d.subscribable.size(); ++i)
            target += (i ? "&path=" : "path=") + d.subscribable[i];
        bool resume = false;
        if (!last_id.empty()) {
            // Too far behind to expect the missed events in full, so the stream starts fresh. With
            // last_id_seq 1000 it resumes while d.next is at most 1900; from 1901 on the id is
            // dropped.
            if (d.next > last_id_seq + 900) {
                ++integ.resume_too_old;
                last_id.clear();
            } else {
                resume = true;
            }
        }
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_of(d.port) +
                          "\r\nAccept: text/event-stream\r\n";
        if (resume) req += "Last-Event-ID: " + last_id + "\r\n";
        req += "\r\n";
        boost::system::error_code ec;
        co_await net::async_write(sock, net::buffer(req),
                                  net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            co_await sleep_for(2s);
            continue;
        }
        auto check = new_check(d, name);
        check->t_request = elapsed_s();
        if (resume) {
            check->resumed = true;
            ++integ.sse_resumes;
        }
        // Bytes received and not yet used: first the header, then the incomplete last line between
        // two reads.
        std::string in;
        bool header_done = false;
        std::size_t snapshots = 0;
        auto header_time = clock_type::now();
        auto last_data = clock_type::now();
        // A resumed stream needs no question to the history: it is armed from its last id when the
        // header arrives.
        bool armed_asked = resume;
        std::string ev_id, ev_data;
        auto hold = churn ? std::chrono::seconds(20 + rng() % 70) : std::chrono::hours(1000);
        auto until = clock_type::now() + hold;
        bool leaving = false, failed = false;
        std::uint64_t leave_upto = 0;
        clock_type::time_point close_at{};
        std::vector<char> chunk(16384);
        while (!stopping && !failed) {
            auto now = clock_type::now();
            // A fresh stream counts as complete once it has sent as many snapshots as there are
            // nodes, or 150 s after the header if some do not come. Only then is the present seq
            // asked for and the check armed.
            if (header_done && !armed_asked &&
                (snapshots >= d.subscribable.size() || now - header_time > 150s)) {
                armed_asked = true;
                if (auto n = co_await history_now(d)) check->arm(*n);
            }
            if (!leaving && now >= until) {
                leaving = true;
                check->t_leave = elapsed_s();
                // As with the WebSocket clients, the end of the check is fixed at the decision,
                // and the drain gives everything before it time to arrive.
                leave_upto = d.next;
                close_at = now + drain;
            }
            if (leaving && now >= close_at) break;
            // A ping comes every 15 s: 40 s without data is a failure.
            if (now - last_data > 40s) {
                std::printf("[%s] no data for 40 s\n", name.c_str());
                ec = net::error::timed_out;
                break;
            }
            // Waits at most 1 s, so the times above are looked at even when nothing comes.
            auto r = co_await read_some_for(sock, net::buffer(chunk), 1s);
            if (r.ec) {
                ec = r.ec;
                break;
            }
            // Only an empty time-out is skipped; bytes that arrived together with it are still
            // used.
            if (r.timed_out && r.n == 0) continue;
            last_data = clock_type::now();
            in.append(chunk.data(), r.n);
            if (!header_done) {
                // The header may come in several pieces, so it is searched again after each read,
                // up to 64 KiB.
                auto end = in.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (in.size() > 64 * 1024) failed = true;
                    continue;
                }
                if (in.rfind("HTTP/1.1 200", 0) != 0) {
                    std::printf("[%s] SSE refused: %s\n", name.c_str(),
                                in.substr(0, in.find("\r\n")).c_str());
                    failed = true;
                    break;
                }
                header_done = true;
                header_time = clock_type::now();
                check->t_header = elapsed_s();
                // What follows the header in the same read is already part of the stream and stays
                // for the line loop.
                in.erase(0, end + 4);
                // The header comes once the subscriptions are in place, which
                // for serial-backed nodes waits for the module: from then on
                // every event after the resumed id must arrive, the missed
                // ones first. They follow the header in writes of their own,
                // so they get the same grace from the header as live events
                // get from being published.
                if (resume) {
                    check->arm(last_id_seq);
                    check->hold_until = header_time + grace;
                }
                // A stream that decided to leave while it was being set up
                // gets its whole drain from here: what it must receive comes
                // after the header.
                if (leaving) close_at = std::max(close_at, header_time + drain);
            }
            std::size_t pos;
            // Takes out complete lines only. The rest without a newline stays in `in` until the
            // next read completes it.
            while ((pos = in.find('\n')) != std::string::npos) {
                std::string line = in.substr(0, pos);
                in.erase(0, pos + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // An empty line ends an event. Without data there was nothing to deliver, and only
                // the id is reset.
                if (line.empty()) {
                    if (!ev_data.empty()) {
                        auto f = parse_event(ev_data.data(), ev_data.size());
                        if (f.is_event && !f.has_seq) {
                            ++snapshots;
                            // A stream resumed with an id has to continue with the missed changes,
                            // so a snapshot here means that the daemon treated it as a new
                            // subscription.
                            if (resume) {
                                ++integ.resume_snapshot;
                                std::printf("[%s] snapshot of %s on a resumed stream\n",
                                            name.c_str(), f.path.c_str());
                            }
                        } else if (f.is_event) {
                            check->on_event(f.seq, f.path, std::move(f.value));
                            // Advanced only with a numbered event that has been taken in, so a
                            // resume asks for exactly what comes after it. Snapshots leave it
                            // alone.
                            last_id = ev_id;
                            last_id_seq = f.seq;
                        }
                    }
                    ev_id.clear();
                    ev_data.clear();
                } else if (line.rfind("id: ", 0) == 0) {
                    ev_id = line.substr(4);
                } else if (line.rfind("data: ", 0) == 0) {
                    // Each data line replaces the one before: an event is expected in a single
                    // line. Lines with other prefixes are skipped.
                    ev_data = line.substr(6);
                }
            }
            if (in.size() > max_sse_line) failed = true;
        }
        if ((ec || failed) && !stopping) {
            ++integ.unexpected_close;
            std::printf("[%s] stream ended: %s\n", name.c_str(),
                        ec ? ec.message().c_str() : "malformed");
        }
        if (!header_done && resume)
            std::printf("[%s] left before the resumed stream was set up\n", name.c_str());
        check->t_close = elapsed_s();
        // A planned leave must have received all that was published up to the decision; a broken
        // stream is judged only up to its newest event.
        retire(check, leaving ? leave_upto : check->max_seq);
        boost::system::error_code ignore;
        sock.shutdown(tcp::socket::shutdown_both, ignore);
        sock.close(ignore);
        co_await sleep_for(leaving ? std::chrono::seconds(5 + rng() % 35) : 2s);
    }
}

// ---------------------------------------------------------------- request load

struct planned {
    // The class is the expected one, fixed when the request is picked; it decides which latency
    // list the answer goes to.
    http::verb verb = http::verb::get;
    std::string target, body;
    req_class cls = req_class::fast;
};

planned pick_lumo(daemon_ctx& d, std::mt19937& rng) {
    auto r = rng() % 100;
    // Picks a random node; the list must not be empty, because the remainder is taken by its size.
    auto any = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    // r is 0 to 99, so each limit minus the one before is a share in percent: 35 reads without the
    // serial line, 62 - 35 = 27 with it, 6 of whole subtrees, 12 of the history, and so on.
    if (r < 35) return {http::verb::get, "/v1/nodes/" + any(d.fast_nodes), {}, req_class::fast};
    if (r < 62) return {http::verb::get, "/v1/nodes/" + any(d.serial_nodes), {}, req_class::serial};
    if (r < 68) {
        static const char* prefixes[] = {"/v1/nodes/", "/v1/nodes/data/", "/v1/nodes/alarms/",
                                         "/v1/nodes/config/"};
        // A subtree may include serial-backed nodes, so its time is counted with theirs.
        return {http::verb::get, prefixes[rng() % 4], {}, req_class::serial};
    }
    if (r < 80) {
        // Asks for the last 0 to 299 changes. The seqs are unsigned, so the start is held at 0
        // instead of wrapping around while the history is short.
        auto back = rng() % 300;
        auto since = d.next > back ? d.next - back : 0;
        return {http::verb::get, "/v1/history?since=" + std::to_string(since), {}, req_class::fast};
    }
    if (r < 86) return {http::verb::get, "/v1/health", {}, req_class::fast};
    if (r < 90) return {http::verb::get, "/metrics", {}, req_class::fast};
    if (r < 95) return {http::verb::get, "/v1/info/" + any(d.fast_nodes), {}, req_class::fast};
    return {http::verb::get, "/v1/info/" + any(d.serial_nodes), {}, req_class::serial};
}

planned pick_kesta(daemon_ctx& d, std::mt19937& rng) {
    auto r = rng() % 100;
    // Without any readable node this case falls through to the next one, which reads the whole
    // tree and needs no name.
    if (r < 50 && !d.fast_nodes.empty())
        return {http::verb::get,
                "/v1/nodes/" + d.fast_nodes[rng() % d.fast_nodes.size()],
                {},
                req_class::fast};
    if (r < 65) return {http::verb::get, "/v1/nodes/", {}, req_class::fast};
    if (r < 75) return {http::verb::get, "/v1/history?since=0", {}, req_class::fast};
    if (r < 85) return {http::verb::get, "/v1/health", {}, req_class::fast};
    if (r < 92) return {http::verb::get, "/metrics", {}, req_class::fast};
    return {http::verb::get, "/v1/info/", {}, req_class::fast};
}

// A client of the amplifier daemon with `fast_only` sends only requests that
// do not use the serial line, so that their latency is measured while the
// other clients wait on a silent module.
net::awaitable<void> http_client(daemon_ctx& d, bool lumo, bool fast_only, bool keep_alive,
                                 unsigned seed) {
    // Sends one request at a time and pauses 100 to 999 ms after each answer, so a client that
    // waits for the module puts no further load on the daemon.
    std::mt19937 rng(seed);
    std::optional<http_conn> conn;
    while (!stopping) {
        auto p = lumo ? pick_lumo(d, rng) : pick_kesta(d, rng);
        while (fast_only && p.cls != req_class::fast) p = pick_lumo(d, rng);
        // Started before a possible connect, so for clients without keep-alive the set-up of the
        // connection is part of the latency.
        auto t0 = clock_type::now();
        http_answer a;
        if (!conn) {
            conn.emplace(co_await net::this_coro::executor);
            if (!co_await connect(conn->stream, d.port)) {
                d.stats.record(p.cls, 0, 0);
                conn.reset();
                co_await sleep_for(1s);
                continue;
            }
        }
        a = co_await exchange(*conn, d.port, p.verb, p.target, p.body, keep_alive, request_timeout);
        double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        // An exchange that ended during the stop is not counted, so the shutdown adds no failures
        // of its own.
        if (stopping) break;
        d.stats.record(p.cls, a.status, ms);
        // One counter for all clients of both daemons, so at most 50 such lines are printed in a
        // run; the statistics count every case.
        static int reported = 0;
        if (a.status == 0 && ++reported <= 50)
            std::printf("[%s] no answer to %s after %.0f ms\n", d.name.c_str(), p.target.c_str(),
                        ms);
        if (!keep_alive || !a.keep_alive || a.status == 0) {
            boost::system::error_code ec;
            conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            conn.reset();
        }
        co_await sleep_for(std::chrono::milliseconds(100 + rng() % 900));
    }
}

// Writes configuration values and sets them back: gain and tilt by half a
// dB, the LOS alarm switch flipped.
net::awaitable<void> config_writer(daemon_ctx& d, unsigned seed) {
    std::mt19937 rng(seed);
    const char* params[] = {"config/gain", "config/tilt", "config/losAlarm"};
    std::optional<http_conn> c;
    // A coroutine that reads its captures through the lambda object, which therefore has to live
    // as long as a call is running; as a local beside the loop it does. It opens the connection
    // when needed and records each request as serial.
    auto send = [&](http::verb v, const std::string& target,
                    const std::string& body) -> net::awaitable<http_answer> {
        if (!c) {
            c.emplace(co_await net::this_coro::executor);
            if (!co_await connect(c->stream, d.port)) {
                c.reset();
                d.stats.record(req_class::serial, 0, 0);
                co_return http_answer{};
            }
        }
        auto t0 = clock_type::now();
        auto a = co_await exchange(*c, d.port, v, target, body, true, request_timeout);
        d.stats.record(req_class::serial, a.status,
                       std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (!a.keep_alive || a.status == 0) c.reset();
        co_return a;
    };
    while (!stopping) {
        co_await sleep_for(std::chrono::milliseconds(3000 + rng() % 5000));
        std::string path = params[rng() % 3];
        auto a = co_await send(http::verb::get, "/v1/nodes/" + path, {});
        // Without the present value there would be nothing to set back, so nothing is written in
        // this round.
        if (a.status != 200) continue;
        rapidjson::Document doc;
        doc.Parse(a.body.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(path.c_str())) continue;
        const auto& v = doc[path.c_str()];
        // Kept as the daemon's own JSON text, so the value goes back without a conversion.
        std::string original = to_json(v), changed;
        if (v.IsBool()) {
            changed = v.GetBool() ? "false" : "true";
        } else if (v.IsNumber()) {
            double x = v.GetDouble();
            // Gain: 18.0 becomes 17.5 and 17.5 becomes 18.0, so from 18 up the step goes down and
            // below it goes up. Tilt is replaced in the next statement: 0.5 becomes 0 and 0
            // becomes 0.5.
            changed = std::to_string(x >= 18.0 || path == "config/tilt" ? x - 0.5 : x + 0.5);
            if (path == "config/tilt") changed = std::to_string(std::fabs(x) > 0.1 ? 0.0 : 0.5);
        } else {
            continue;
        }
        co_await send(http::verb::put, "/v1/nodes/" + path, changed);
        co_await sleep_for(1s);
        // Set back, again and again while the module does not answer.
        for (int i = 0; i < 100 && !stopping; ++i) {
            auto b = co_await send(http::verb::put, "/v1/nodes/" + path, original);
            if (b.status == 200) break;
            co_await sleep_for(3s);
        }
    }
}

// ---------------------------------------------------------------- faults

std::string current_fault = "normal";
// When the second round of faults began (every fault has happened once); < 0
// before.
double first_round_done_s = -1;

// One command per connection: a line out, a line back. Failures come back as text beginning with
// "error: ", so callers can print the answer in any case.
net::awaitable<std::string> control(const std::string& cmd) {
    using local = net::local::stream_protocol;
    beast::basic_stream<local> s(co_await net::this_coro::executor);
    boost::system::error_code ec;
    s.expires_after(10s);
    co_await s.async_connect(local::endpoint(opt.control_socket),
                             net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return "error: connect: " + ec.message();
    std::string line = cmd + "\n";
    co_await net::async_write(s, net::buffer(line), net::redirect_error(net::use_awaitable, ec));
    std::string answer;
    co_await net::async_read_until(s, net::dynamic_buffer(answer, 64 * 1024), '\n',
                                   net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return "error: " + ec.message();
    // The read may bring bytes beyond the newline; the answer ends in front of it. The newline is
    // there, since the read ended without an error.
    answer.resize(answer.find('\n'));
    co_return answer;
}

std::string status_field(const std::string& status, const std::string& key) {
    // The blank in front makes the key match as a whole word and not as the end of a longer one; a
    // key at the very start of the text is not found.
    auto p = status.find(" " + key + "=");
    if (p == std::string::npos) return {};
    // Skips the blank, the key and the '='. For the last field find() gives npos, and the count is
    // then large enough to reach the end of the text.
    p += key.size() + 2;
    return status.substr(p, status.find(' ', p) - p);
}

net::awaitable<void> send_fault(const std::string& cmd) {
    auto a = co_await control(cmd);
    std::printf("%7.0f s  board: %s -> %s\n", elapsed_s(), cmd.c_str(), a.c_str());
    std::fflush(stdout);
}

net::awaitable<void> fault_cycle() {
    // The power and temperature found at the start are what the faults set back to; the defaults
    // stand in when the emulator does not report them.
    auto st = co_await control("status");
    std::string power = status_field(st, "input_power");
    std::string temp = status_field(st, "case_temperature");
    if (power.empty()) power = "-10";
    if (temp.empty()) temp = "35";
    struct fault {
        // Commands that begin the fault and those that end it. A fault with two commands needs
        // both undone, or its effect would run into the next one.
        std::vector<std::string> on, off;
    };
    const std::vector<fault> faults = {
        {{"module silent"}, {"module normal"}},
        {{"ioctl-fail lumo"}, {"ioctl-ok lumo"}},
        {{"module garbage"}, {"module normal"}},
        {{"input-power dark"}, {"input-power " + power}},
        {{"ioctl-fail reset"}, {"ioctl-ok reset"}},
        {{"module errors"}, {"module normal"}},
        {{"temperature 75"}, {"temperature " + temp}},
        {{"console restart"}, {"console prompt"}},
        {{"alarm raise ILD TMP PSA"}, {"alarm clear all"}},
        {{"temperature -5", "input-power -35"}, {"temperature " + temp, "input-power " + power}},
    };
    // Gives the clients a little normal time first, at most 30 s, so the first fault does not come
    // late in a short run.
    co_await sleep_for(std::chrono::seconds(std::min(opt.normal_seconds, 30)));
    for (std::size_t i = 0; !stopping; ++i) {
        // All ten faults have had their turn. With the default times that is 30 + 10 * (90 + 60) =
        // 1530 s after the cycle began, plus the time for the commands.
        if (i == faults.size()) first_round_done_s = elapsed_s();
        const auto& f = faults[i % faults.size()];
        std::string name;
        for (const auto& c : f.on) {
            if (!name.empty()) name += " + ";
            name += c;
            co_await send_fault(c);
        }
        // Only a label for the samples and the CSV file. It changes after all commands of the
        // fault have been sent.
        current_fault = name;
        co_await sleep_for(std::chrono::seconds(opt.fault_seconds));
        if (stopping) break;
        for (const auto& c : f.off) co_await send_fault(c);
        current_fault = "normal";
        co_await sleep_for(std::chrono::seconds(opt.normal_seconds));
    }
}

// ---------------------------------------------------------------- process figures

struct proc_figures {
    // -1 means not known, which the summary and the slopes leave out, unlike a real 0.
    long rss_kb = -1, anon_kb = -1, heap_kb = -1, fds = -1, threads = -1;
};

int parent_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses, so the fields are counted from the last
    // ')': the state comes first, then the parent's pid. Gives 0 when the process is gone.
    auto p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream rest(s.substr(p + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The emulator's descendant running `exe`.
int find_daemon(const std::string& exe) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        int pid = std::stoi(name);
        auto target = fs::read_symlink(entry.path() / "exe", ec);
        // Compares the beginning only, because the link of a program whose file was replaced ends
        // in " (deleted)". Processes whose link cannot be read are passed over, and the error is
        // cleared for the next one.
        if (ec || target.filename().string().rfind(exe, 0) != 0) {
            ec.clear();
            continue;
        }
        // Climbs from the process to its parents, at most 10 levels, so that a daemon of the same
        // name started outside this emulator is not measured.
        for (int p = pid, depth = 0; p > 1 && depth < 10; p = parent_of(p), ++depth)
            if (p == opt.emulator_pid) return pid;
    }
    return 0;
}

proc_figures read_figures(int pid) {
    proc_figures r;
    // No process found: all figures stay -1.
    if (pid <= 0) return r;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::stol(line.substr(6));
        if (line.rfind("RssAnon:", 0) == 0) r.anon_kb = std::stol(line.substr(8));
        if (line.rfind("Threads:", 0) == 0) r.threads = std::stol(line.substr(8));
    }
    std::error_code ec;
    long n = 0;
    // Uses the error code throughout, because the process may end while its descriptors are being
    // listed; the count is then discarded.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    if (!ec) r.fds = n;
    return r;
}

struct sample {
    double t;
    proc_figures fig;
};

// By the daemon's name; the summary computes the growth from these after the run.
std::map<std::string, std::vector<sample>> samples;
std::FILE* csv = nullptr;

// Prints and stores the figures of one minute and then empties the minute statistics, so it must
// run once per daemon and minute.
void take_sample(daemon_ctx& d, int minute) {
    // Searches for the process only when it is unknown or no longer shows a resident size. A
    // different result for a known pid means that the daemon ended or was restarted, which marks
    // it as gone.
    if (d.pid == 0 || read_figures(d.pid).rss_kb < 0) {
        int pid = find_daemon(d.exe);
        if (d.pid != 0 && pid != d.pid) {
            d.gone = true;
            std::printf("[%s] daemon process %d is gone (now: %d)\n", d.name.c_str(), d.pid, pid);
        }
        d.pid = pid;
    }
    auto fig = read_figures(d.pid);
    fig.heap_kb = d.heap_kb;
    auto t = elapsed_s();
    samples[d.name].push_back({t, fig});
    // Moves the values out to save a copy; the clear() below then puts the lists into a defined,
    // empty state for the next minute.
    auto f = percentiles(std::move(d.stats.minute_fast.ms));
    auto s = percentiles(std::move(d.stats.minute_serial.ms));
    d.stats.minute_fast.ms.clear();
    d.stats.minute_serial.ms.clear();
    unsigned long ok = 0, e4 = 0, e5 = 0, none = 0;
    // Status 0 has to be tested first, or requests without an answer would be counted as
    // successful.
    for (const auto& [st, n] : d.stats.minute_status) {
        if (st == 0)
            none += n;
        else if (st < 400)
            ok += n;
        else if (st < 500)
            e4 += n;
        else
            e5 += n;
    }
    d.stats.minute_status.clear();
    std::printf(
        "%3d %-5s pid %-7d rss %6ld KB anon %5ld heap %5ld fds %4ld thr %3ld | "
        "req %5lu (2xx %lu 4xx %lu 5xx %lu none %lu) | fast p50 %6.1f p99 %7.1f max %7.1f ms | "
        "serial p50 %7.1f p99 %7.1f max %7.1f ms | ev %lu lost %lu dup %lu ooo %lu | %s\n",
        minute, d.name.c_str(), d.pid, fig.rss_kb, fig.anon_kb, fig.heap_kb, fig.fds, fig.threads,
        ok + e4 + e5 + none, ok, e4, e5, none, f.p50, f.p99, f.max, s.p50, s.p99, s.max,
        integ.events, integ.lost, integ.duplicate, integ.out_of_order, current_fault.c_str());
    if (csv) {
        std::fprintf(
            csv,
            "%d,%.0f,%s,%d,%ld,%ld,%ld,%ld,%ld,%lu,%lu,%lu,%lu,%zu,%.2f,%.2f,%.2f,%zu,%.2f,%.2f,%."
            "2f,%lu,%lu,%lu,%lu,%lu,\"%s\"\n",
            minute, t, d.name.c_str(), d.pid, fig.rss_kb, fig.anon_kb, fig.heap_kb, fig.fds,
            fig.threads, ok, e4, e5, none, f.n, f.p50, f.p99, f.max, s.n, s.p50, s.p99, s.max,
            integ.events, integ.lost, integ.duplicate, integ.out_of_order, integ.failures(),
            current_fault.c_str());
        std::fflush(csv);
    }
    std::fflush(stdout);
}

// Least-squares slope of a memory figure (KB) over time from `from_s` on, in
// KB per hour.
double kb_slope(const std::vector<sample>& v, long proc_figures::*kb, double from_s,
                std::size_t& n) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    n = 0;
    for (const auto& s : v) {
        // Leaves out samples before the start time and those where the figure was unknown.
        if (s.t < from_s || s.fig.*kb < 0) continue;
        double x = s.t / 3600.0, y = static_cast<double>(s.fig.*kb);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        ++n;
    }
    // A slope needs two points. NAN is also returned when all samples have the same time, which
    // would divide by zero.
    if (n < 2) return NAN;
    double dn = static_cast<double>(n);
    double den = dn * sxx - sx * sx;
    // With 1000 KB at 0 h and 1010 KB at 1 h: n = 2, sx = 1, sy = 2010, sxx = 1, sxy = 1010, which
    // gives (2 * 1010 - 2010) / (2 * 1 - 1) = 10 KB per hour.
    return den == 0 ? NAN : (dn * sxy - sx * sy) / den;
}

// Prints the result of the run and returns the exit status: 0 when it passed, 1 when it failed.
int summary(std::vector<daemon_ctx*> daemons) {
    double from = opt.warmup_minutes * 60;
    std::printf("\n==== soak summary after %.1f min (figures after minute %.0f) ====\n",
                elapsed_s() / 60, opt.warmup_minutes);
    for (auto* d : daemons) {
        const auto& taken = samples[d->name];
        std::size_t n = 0, n_anon = 0, n_heap = 0;
        const double slope = kb_slope(taken, &proc_figures::rss_kb, from, n);
        const double anon_slope = kb_slope(taken, &proc_figures::anon_kb, from, n_anon);
        const double heap_slope = kb_slope(taken, &proc_figures::heap_kb, from, n_heap);
        long fmin = -1, fmax = -1, tmin = -1, tmax = -1, rmin = -1, rmax = -1;
        for (const auto& s : taken) {
            if (s.t < from || s.fig.rss_kb < 0) continue;
            auto mm = [](long& lo, long& hi, long v) {
                // -1 stands for no value yet, so the first sample sets the lower end instead of
                // being compared with it.
                lo = lo < 0 ? v : std::min(lo, v);
                hi = std::max(hi, v);
            };
            mm(fmin, fmax, s.fig.fds);
            mm(tmin, tmax, s.fig.threads);
            mm(rmin, rmax, s.fig.rss_kb);
        }
        std::printf("%s (pid %d%s):\n", d->name.c_str(), d->pid,
                    d->gone ? ", RESTARTED OR GONE" : "");
        if (n >= 2)
            std::printf(
                "  RSS growth %.1f KB/h over %zu samples (goal < 10), anonymous %.1f KB/h, heap "
                "in use %.1f KB/h, RSS %ld..%ld KB\n",
                slope, n, anon_slope, heap_slope, rmin, rmax);
        else
            std::printf("  RSS growth: not enough samples after the warm-up\n");
        // Each fault's first occurrence runs code for the first time, whose
        // pages are read in once; from the second round on, what still grows.
        std::size_t n_round = 0;
        // The later of the two: with a warm-up of 300 s and a first round that ended at 1530 s,
        // samples from 1530 s on count.
        const double from_round = std::max(from, first_round_done_s);
        const double round_slope =
            first_round_done_s < 0 ? NAN
                                   : kb_slope(taken, &proc_figures::rss_kb, from_round, n_round);
        if (n_round >= 2)
            std::printf(
                "  after the first round of faults (minute %.0f on): RSS growth %.1f KB/h, "
                "anonymous %.1f KB/h, heap in use %.1f KB/h, over %zu samples\n",
                from_round / 60, round_slope,
                kb_slope(taken, &proc_figures::anon_kb, from_round, n_anon),
                kb_slope(taken, &proc_figures::heap_kb, from_round, n_heap), n_round);
        std::printf("  descriptors %ld..%ld, threads %ld..%ld (goal: flat)\n", fmin, fmax, tmin,
                    tmax);
        std::printf("  requests %lu by status:", d->stats.requests);
        for (const auto& [st, c] : d->stats.by_status)
            std::printf(" %s=%lu", st == 0 ? "no-answer" : std::to_string(st).c_str(), c);
        auto f = percentiles(d->stats.all_fast.ms);
        auto s = percentiles(d->stats.all_serial.ms);
        std::printf("\n  latency without the serial line: n %zu p50 %.1f p99 %.1f max %.1f ms\n",
                    f.n, f.p50, f.p99, f.max);
        std::printf("  latency of serial-backed requests: n %zu p50 %.1f p99 %.1f max %.1f ms\n",
                    s.n, s.p50, s.p99, s.max);
        std::printf("  history: run %s, last seq %llu\n", d->run.c_str(),
                    static_cast<unsigned long long>(d->next));
    }
    std::printf(
        "events: %lu received on %lu subscriber connections (%lu SSE resumed with "
        "Last-Event-ID, %lu WebSocket comebacks), %lu matched with the history\n"
        "  lost %lu, duplicate %lu, out of order %lu, mismatched %lu, not in history %lu, "
        "snapshots on resume %lu, missed changes not in history %lu, history gaps %lu, run "
        "changes %lu\n"
        "  informational: connections ended by the daemon %lu, cross-path reorders %lu, resumes "
        "beyond the kept window %lu, lost ones that arrived later %lu\n",
        integ.events, integ.connections, integ.sse_resumes, integ.ws_comebacks, integ.matched,
        integ.lost, integ.duplicate, integ.out_of_order, integ.mismatch, integ.unexpected,
        integ.resume_snapshot, integ.catchup_gap, integ.history_gap, integ.run_change,
        integ.unexpected_close, integ.cross_path_reorder, integ.resume_too_old, integ.late);
    bool gone = std::any_of(daemons.begin(), daemons.end(), [](auto* d) { return d->gone; });
    // A run in which no event was matched proved nothing about the events, so it fails even with
    // all failure counters at 0.
    bool failed = integ.failures() > 0 || gone || integ.matched == 0;
    std::printf("result: %s\n", failed ? "FAILED (event integrity or a daemon ended)" : "ok");
    std::fflush(stdout);
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------- set-up

// Classifies the nodes from their descriptions: constants, status values,
// pins and the handler's own values never touch the serial line.
net::awaitable<bool> discover(daemon_ctx& d, bool lumo) {
    // Retries up to 100 times with a second between, so the soak may be started while the daemons
    // are still coming up.
    for (int i = 0; i < 100; ++i) {
        auto a = co_await request(d.port, http::verb::get, "/v1/info/", {}, 40s);
        if (a.status != 200) {
            co_await sleep_for(1s);
            continue;
        }
        rapidjson::Document doc;
        doc.Parse(a.body.c_str());
        if (doc.HasParseError() || !doc.IsObject()) co_return false;
        for (const auto& m : doc.GetObject()) {
            std::string path = m.name.GetString();
            const auto& info = m.value;
            // A node without a capabilities member is left out of the load and of the event
            // checks.
            if (!info.IsObject() || !info.HasMember("capabilities")) continue;
            const auto& caps = info["capabilities"];
            std::string type =
                info.HasMember("type") && info["type"].IsString() ? info["type"].GetString() : "";
            // Independent of whether the node can be read: it may be in the subscription list
            // without being in a read list.
            if (caps.HasMember("subscribe")) {
                d.subscribable.push_back(path);
                d.subscribable_set.insert(path);
            }
            if (!caps.HasMember("read")) continue;
            // A wrong entry here would put serial waits into the fast latencies, so a new node
            // that does not use the line has to match one of these cases. For the other daemon
            // every node counts as fast.
            bool fast = !lumo || type == "const value" || type == "status value" ||
                        path.rfind("data/pin/", 0) == 0 || path.rfind("config/pin/", 0) == 0 ||
                        path == "data/dhStatus" || path == "data/temperatureMargin" ||
                        path == "data/enable" || path == "data/rx/losPin";
            (fast ? d.fast_nodes : d.serial_nodes).push_back(path);
        }
        co_return true;
    }
    co_return false;
}

int run_soak() {
    // Declared before the io_context and so destroyed after it: coroutines still suspended at the
    // end are destroyed with the io_context, and they refer to these objects.
    daemon_ctx lumo, kesta;
    net::io_context io;
    lumo.name = "lumo";
    lumo.port = opt.lumo_port;
    lumo.exe = "lumo_device_handler";
    kesta.name = "kesta";
    kesta.port = opt.kesta_port;
    kesta.exe = "kesta_device_handler";
    std::vector<daemon_ctx*> daemons{&lumo, &kesta};
    // Stands until a summary replaces it, so a run whose set-up failed ends with 2 and not with a
    // test result.
    int exit_code = 2;
    // Before any task starts, because both the elapsed times and the planned end are computed from
    // it.
    start_time = clock_type::now();

    if (!opt.csv.empty()) {
        csv = std::fopen(opt.csv.c_str(), "w");
        if (!csv) {
            std::perror(opt.csv.c_str());
            return 2;
        }
        std::fprintf(csv,
                     "minute,elapsed_s,daemon,pid,rss_kb,anon_kb,heap_kb,fds,threads,"
                     "req_2xx,req_4xx,req_5xx,req_no_answer,"
                     "fast_n,fast_p50_ms,fast_p99_ms,fast_max_ms,"
                     "serial_n,serial_p50_ms,serial_p99_ms,serial_max_ms,"
                     "events_total,lost_total,duplicate_total,out_of_order_total,"
                     "integrity_failures_total,fault\n");
    }

    // Reached from a signal or from the end of the planned time; the flag makes the second call do
    // nothing, so there is one summary. io.stop() lets run() return although tasks are still
    // suspended.
    auto finish = [&] {
        if (stopping) return;
        stopping = true;
        exit_code = summary(daemons);
        io.stop();
    };

    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code ec, int sig) {
        if (ec) return;
        std::printf("\nsignal %d: stopping\n", sig);
        finish();
    });

    // Makes the completion handler of a task: an exception that leaves a coroutine is printed with
    // the task's name, and the other tasks go on.
    auto on_error = [](const char* what) {
        return [what](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                std::printf("task %s failed: %s\n", what, x.what());
            }
        };
    };

    // The main task: reads the node lists, starts all others and then takes a sample every minute.
    // The order matters, since the clients pick from the node lists and the subscribers need a
    // running history follower.
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            if (!co_await discover(lumo, true) || !co_await discover(kesta, false) ||
                lumo.subscribable.empty()) {
                std::printf("cannot read the node descriptions\n");
                io.stop();
                co_return;
            }
            // Looked up before the first sample, so that a daemon which vanishes in the first
            // minute is noticed as gone.
            lumo.pid = find_daemon(lumo.exe);
            kesta.pid = find_daemon(kesta.exe);
            std::printf(
                "lumo pid %d: %zu nodes without the serial line, %zu serial-backed, %zu "
                "subscribable; kesta pid %d: %zu nodes\n",
                lumo.pid, lumo.fast_nodes.size(), lumo.serial_nodes.size(),
                lumo.subscribable.size(), kesta.pid, kesta.fast_nodes.size());
            std::fflush(stdout);
            auto ex = co_await net::this_coro::executor;
            net::co_spawn(ex, history_follower(lumo), on_error("history lumo"));
            net::co_spawn(ex, history_follower(kesta), on_error("history kesta"));
            net::co_spawn(ex, heap_follower(lumo), on_error("heap lumo"));
            net::co_spawn(ex, heap_follower(kesta), on_error("heap kesta"));
            while (!lumo.follower_ready) co_await sleep_for(100ms);
            // Each task gets the next number, so no two of them make the same random choices, and
            // the same --seed gives the same set of seeds again.
            unsigned s = opt.seed * 1000;
            // Names and seeds are passed by value, because the coroutine goes on after this
            // statement.
            net::co_spawn(ex, ws_subscriber(lumo, "ws-long", false, ++s), on_error("ws-long"));
            net::co_spawn(ex, sse_subscriber(lumo, "sse-long", false, ++s), on_error("sse-long"));
            for (int i = 0; i < 2; ++i) {
                net::co_spawn(ex, ws_subscriber(lumo, "ws-churn-" + std::to_string(i), true, ++s),
                              on_error("ws-churn"));
                net::co_spawn(ex, sse_subscriber(lumo, "sse-churn-" + std::to_string(i), true, ++s),
                              on_error("sse-churn"));
            }
            // Of every four clients the first two send only requests without the serial line, and
            // every second one keeps its connection: 16 clients give 4 of each combination.
            for (int i = 0; i < opt.clients; ++i)
                net::co_spawn(ex, http_client(lumo, true, i % 4 < 2, i % 2 == 0, ++s),
                              on_error("http lumo"));
            for (int i = 0; i < opt.kesta_clients; ++i)
                net::co_spawn(ex, http_client(kesta, false, false, i % 2 == 0, ++s),
                              on_error("http kesta"));
            net::co_spawn(ex, config_writer(lumo, ++s), on_error("writer"));
            net::co_spawn(ex, fault_cycle(), on_error("faults"));
            auto end = start_time + std::chrono::duration_cast<clock_type::duration>(
                                        std::chrono::duration<double>(opt.minutes * 60));
            for (int minute = 1; !stopping; ++minute) {
                auto at = start_time + std::chrono::minutes(minute);
                // Wakes at the full minute or at the end, whichever is first. Both are counted
                // from the start, so the time a sample takes does not add up; a time already past
                // makes the wait return at once.
                co_await sleep_for(std::min(at, end) - clock_type::now());
                if (stopping) break;
                // Not true when the end came first: a run of 2.5 minutes is sampled at minutes 1
                // and 2 and ends without a third sample.
                if (clock_type::now() >= at)
                    for (auto* d : daemons) take_sample(*d, minute);
                if (clock_type::now() >= end) {
                    std::printf("%.1f minutes done\n", opt.minutes);
                    // Let the subscribers' last changes be checked.
                    for (auto* d : daemons) run_checks(*d);
                    // Sets `stopping`, which ends this loop as well.
                    finish();
                }
            }
        },
        on_error("main"));

    // One thread runs everything; this returns when finish() or a failed set-up stops the
    // io_context.
    io.run();
    if (csv) std::fclose(csv);
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description desc("soak options");
    desc.add_options()("help,h", "this help")("lumo-port", po::value(&opt.lumo_port)->required(),
                                              "amplifier daemon's port")(
        "kesta-port", po::value(&opt.kesta_port)->required(), "reset daemon's port")(
        "control-socket", po::value(&opt.control_socket)->required(), "emulator control socket")(
        "emulator-pid", po::value(&opt.emulator_pid)->required(),
        "the emulator's pid (the daemons are its descendants)")(
        "minutes", po::value(&opt.minutes)->default_value(60), "duration")(
        "csv", po::value(&opt.csv), "per-minute figures to this CSV file")(
        "fault-seconds", po::value(&opt.fault_seconds)->default_value(90), "each fault lasts")(
        "normal-seconds", po::value(&opt.normal_seconds)->default_value(60),
        "normal board between faults")("warmup-minutes",
                                       po::value(&opt.warmup_minutes)->default_value(5),
                                       "samples before this are left out of the growth figures")(
        "clients", po::value(&opt.clients)->default_value(16), "HTTP clients of the amplifier")(
        "kesta-clients", po::value(&opt.kesta_clients)->default_value(4),
        "HTTP clients of the reset daemon")("seed", po::value(&opt.seed)->default_value(1),
                                            "random seed");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        // Asked before notify(), which throws when a required option is missing; --help must work
        // without them.
        if (vm.count("help")) {
            std::cout << desc;
            return 0;
        }
        // Only now are the values written into `opt`.
        po::notify(vm);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: %s\n%s", e.what(), "use --help\n");
        return 2;
    }
    // Holds the numbers of clients within bounds; a negative one becomes 0 and starts none.
    opt.clients = std::clamp(opt.clients, 0, 200);
    opt.kesta_clients = std::clamp(opt.kesta_clients, 0, 50);
    // Line by line even into a file or pipe, so that the progress of a long run can be followed
    // while it lasts.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_soak();
}
