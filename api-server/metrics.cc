#include "api-server/metrics.hh"

#include "api-server/number_text.hh"
#include "api-server/serial_metrics.hh"
#include "api-server/server_context.hh"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace dh_api_server {

namespace {

bool is_event_node(const dh_db_leaf_node& node) {
    return dynamic_cast<const dh_db_event_node*>(&node) != nullptr;
}

// Nodes whose value is kept here: they read through to their owner and
// publish nothing.
bool reads_through(dh_db_leaf_node& node) {
    return !is_event_node(node) && node.accesses_owner();
}

bool monitored_path(const std::string& path) {
    for (const char* prefix : {"data", "status", "alarms"})
        if (dh_db::path_under(path, prefix)) return true;
    return false;
}

std::optional<double> number_of(const dh_json_value& v) {
    if (v.IsBool()) return v.GetBool() ? 1.0 : 0.0;
    if (v.IsNumber()) return v.GetDouble();
    return std::nullopt;
}

void append_number(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        append_shortest_number(out, v);
    }
}

void append_number(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
}

// A label value with \, " and line feeds escaped.
void append_label_value(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '"';
}

void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

template <typename V>
void sample(std::string& out, std::string_view name, const char* label, std::string_view value,
            V v) {
    out += name;
    if (label != nullptr) {
        out += '{';
        out += label;
        out += '=';
        append_label_value(out, value);
        out += '}';
    }
    out += ' ';
    append_number(out, v);
    out += '\n';
}

template <typename V>
void sample(std::string& out, std::string_view name, V v) {
    sample(out, name, nullptr, {}, v);
}

// Value and error count of one monitored node, without calling its owner.
struct node_figures {
    std::string path;
    std::optional<double> value;
    std::uint64_t errors = 0;
    std::optional<double> age;  // of the last sample, for a sampled reading
};

node_figures figures_of(dh_db_leaf_node& node, const node_readings& readings,
                        const node_sampler& sampler) {
    node_figures f;
    f.path = node.get_path(0);
    auto* event_node = dynamic_cast<dh_db_event_node*>(&node);
    if (event_node != nullptr) f.errors = event_node->error_events();
    if (!node.accesses_owner()) {
        // A constant or a status value: its get answers what it holds (a
        // status value, what it published last) and costs nothing, as the
        // server's inline answers rely on.
        try {
            dh_json_document doc;
            dh_json_value out(rapidjson::kObjectType);
            node.get(f.path, doc.GetAllocator(), out);
            if (auto it = out.FindMember(f.path.c_str()); it != out.MemberEnd())
                f.value = number_of(it->value);
        } catch (...) {
        }
    } else if (event_node != nullptr) {
        // A polled value: the last change it published; an error event
        // leaves no value.
        dh_json_document doc;
        const dh_json_value entry = event_node->export_history_entry(doc.GetAllocator());
        if (entry.IsObject())
            if (auto it = entry.FindMember("value"); it != entry.MemberEnd())
                f.value = number_of(it->value);
    } else if (const auto reading = readings.find(&node)) {
        f.value = reading->value;
        f.errors = reading->errors;
    }
    f.age = sampler.age_seconds(&node);
    return f;
}

std::optional<std::uint64_t> proc_number(const char* file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::istringstream rest(line.substr(key.size()));
        std::uint64_t v = 0;
        if (rest >> v) return v;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> open_descriptors() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    std::uint64_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        ++n;
    }
    return n > 0 ? n - 1 : 0;  // not the one reading the folder
}

// Seconds as the exact double: not narrowed to a float as node values are
// (a start time near 1.7e9 that a float holds would lose its last digits).
void append_seconds(std::string& out, double seconds) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, seconds);
    out.append(buf, r.ptr);
}

// When the process started, in seconds after boot: its start in clock ticks
// (field 22 of /proc/self/stat).
std::optional<double> process_start_since_boot() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold anything,
    // parentheses and spaces too; the fields after it are numbers.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    return static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
}

// The wall-clock time of boot, in whole seconds since the epoch, as the
// clock says now: it moves when the clock is set (time synchronised after
// start), so it is worked out at each scrape. btime in /proc/stat, else
// from the clocks (/proc/stat hidden by a unit's ProcSubset=pid).
std::optional<double> boot_time_now() {
    if (const auto btime = proc_number("/proc/stat", "btime ")) return static_cast<double>(*btime);
    timespec now{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
        return std::nullopt;
    return std::floor(static_cast<double>(now.tv_sec - since_boot.tv_sec) +
                      static_cast<double>(now.tv_nsec - since_boot.tv_nsec) / 1e9);
}

// User and system CPU time of every thread of the process, in seconds.
std::optional<double> process_cpu_seconds() {
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void build_info(std::string& out, const server_identity& identity) {
    header(out, "dh_build_info", "gauge",
           "Always 1; the labels name the daemon's version and its handler.");
    out += "dh_build_info{version=";
    append_label_value(out, identity.version);
    out += ",handler=";
    append_label_value(out, identity.handler);
    out += "} 1\n";
}

void process_figures(std::string& out, std::optional<double> start) {
    if (start) {
        header(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
        out += "process_start_time_seconds ";
        append_seconds(out, *start);
        out += '\n';
    }
    if (const auto cpu = process_cpu_seconds()) {
        header(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        out += "process_cpu_seconds_total ";
        append_seconds(out, *cpu);
        out += '\n';
    }
    if (const auto rss_kib = proc_number("/proc/self/status", "VmRSS:")) {
        header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(out, "process_resident_memory_bytes", *rss_kib * 1024);
    }
    if (const auto fds = open_descriptors()) {
        header(out, "process_open_fds", "gauge", "Open file descriptors.");
        sample(out, "process_open_fds", *fds);
    }
    if (const auto threads = proc_number("/proc/self/status", "Threads:")) {
        header(out, "process_threads", "gauge", "Threads of the process.");
        sample(out, "process_threads", *threads);
    }
    // The heap as the allocator sees it, over every arena. Resident memory
    // lags behind it: freed pages are handed back in steps, and pages the
    // allocator reuses come back one by one.
    const struct mallinfo2 heap = ::mallinfo2();
    header(out, "dh_heap_in_use_bytes", "gauge",
           "Bytes allocated from the heap, in its arenas and in blocks of their own.");
    sample(out, "dh_heap_in_use_bytes", static_cast<std::uint64_t>(heap.uordblks + heap.hblkhd));
    header(out, "dh_heap_free_bytes", "gauge", "Free bytes the heap keeps in its arenas.");
    sample(out, "dh_heap_free_bytes", static_cast<std::uint64_t>(heap.fordblks));
}

void serial_figures(std::string& out, const serial_line_registry& registry) {
    const auto lines = registry.snapshots();
    header(out, "dh_serial_exchanges_total", "counter",
           "Request/answer exchanges on a serial line.");
    for (const auto& l : lines)
        sample(out, "dh_serial_exchanges_total", "line", l.line, l.exchanges);
    header(out, "dh_serial_timeouts_total", "counter",
           "Waits for an answer on a serial line that ran out.");
    for (const auto& l : lines) sample(out, "dh_serial_timeouts_total", "line", l.line, l.timeouts);
    header(out, "dh_serial_give_ups_total", "counter",
           "Serial exchanges that failed after their retries.");
    for (const auto& l : lines) sample(out, "dh_serial_give_ups_total", "line", l.line, l.give_ups);
    header(out, "dh_serial_error_answers_total", "counter",
           "Error answers (ERR) of the device on a serial line.");
    for (const auto& l : lines)
        sample(out, "dh_serial_error_answers_total", "line", l.line, l.error_answers);
    header(out, "dh_serial_bad_answers_total", "counter",
           "Answers on a serial line that could not be parsed.");
    for (const auto& l : lines)
        sample(out, "dh_serial_bad_answers_total", "line", l.line, l.bad_answers);
    header(out, "dh_serial_exchange_seconds", "histogram", "Time a serial exchange took.");
    using bounds = dh_metrics::serial_line_metrics;
    for (const auto& l : lines) {
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < l.buckets.size(); ++i) {
            cumulative += l.buckets[i];
            out += "dh_serial_exchange_seconds_bucket{line=";
            append_label_value(out, l.line);
            out += ",le=\"";
            if (i < bounds::bucket_bounds.size())
                append_number(out, bounds::bucket_bounds[i]);
            else
                out += "+Inf";
            out += "\"} ";
            append_number(out, cumulative);
            out += '\n';
        }
        sample(out, "dh_serial_exchange_seconds_sum", "line", l.line, l.seconds_sum);
        sample(out, "dh_serial_exchange_seconds_count", "line", l.line, cumulative);
    }
}

void device_figures(std::string& out, const device_registry& registry) {
    header(out, "dh_device_errors_total", "counter",
           "Failed requests on a device file other than a serial line.");
    for (const auto& d : registry.snapshots())
        sample(out, "dh_device_errors_total", "device", d.device, d.errors);
}

}  // namespace

server_metrics::server_metrics() : start_since_boot_(process_start_since_boot()) {}

std::optional<double> server_metrics::process_start() const {
    if (!start_since_boot_) return std::nullopt;
    const auto boot = boot_time_now();
    if (!boot) return std::nullopt;
    return *boot + *start_since_boot_;
}

void server_metrics::answered(unsigned int status) noexcept {
    if (status >= 100 && status < 600)
        answers_[status - 100].fetch_add(1, std::memory_order_relaxed);
}

std::array<std::uint64_t, 500> server_metrics::answers() const noexcept {
    std::array<std::uint64_t, 500> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = answers_[i].load(std::memory_order_relaxed);
    return out;
}

void node_readings::note(const std::shared_ptr<dh_db_leaf_node>& node, const dh_json_value* value,
                         bool failed) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(node.get());
    if (it != entries_.end() && it->second.node.expired()) {
        // The address was reused by a new node.
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= max_nodes) {
            std::erase_if(entries_, [](const auto& e) { return e.second.node.expired(); });
            if (entries_.size() >= max_nodes) return;
        }
        it = entries_.emplace(node.get(), entry{node, {}}).first;
    }
    if (failed) {
        ++it->second.last.errors;
        it->second.last.value.reset();
    } else if (value != nullptr) {
        it->second.last.value = number_of(*value);
    }
}

void node_readings::read(const std::shared_ptr<dh_db_leaf_node>& node, const std::string& path,
                         const dh_json_value& value) {
    if (reads_through(*node) && monitored_path(path)) note(node, &value, false);
}

void node_readings::read_failed(const std::shared_ptr<dh_db_leaf_node>& node,
                                const std::string& path, int code) {
    if (code != dh::api::operation_not_supported_code && reads_through(*node) &&
        monitored_path(path))
        note(node, nullptr, true);
}

std::optional<node_readings::reading> node_readings::find(const dh_db_leaf_node* node) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(node);
    if (it == entries_.end() || it->second.node.expired()) return std::nullopt;
    return it->second.last;
}

std::string metrics_text(const server_context& ctx) {
    std::vector<node_figures> nodes;
    for (const auto& node : ctx.db().list_nodes(""))
        if (monitored_path(node->get_path(0)))
            nodes.push_back(figures_of(*node, ctx.readings(), ctx.sampler()));

    std::string out;
    out.reserve(std::size_t{16} * 1024);
    header(out, "dh_node_value", "gauge",
           "Last value a data, status or alarm node published or was read with (bools as 0 "
           "and 1).");
    for (const auto& f : nodes)
        if (f.value) sample(out, "dh_node_value", "path", f.path, *f.value);
    header(out, "dh_node_read_errors_total", "counter",
           "Failed reads of a data, status or alarm node.");
    for (const auto& f : nodes) sample(out, "dh_node_read_errors_total", "path", f.path, f.errors);
    const node_sampler& sampler = ctx.sampler();
    header(out, "dh_node_sample_age_seconds", "gauge",
           "Seconds since a sampled reading was last read with a value.");
    for (const auto& f : nodes)
        if (f.age) sample(out, "dh_node_sample_age_seconds", "path", f.path, *f.age);
    header(out, "dh_sample_interval_seconds", "gauge",
           "Interval of the sampling of readings (0: off).");
    sample(out, "dh_sample_interval_seconds",
           std::chrono::duration<double>(sampler.interval()).count());
    header(out, "dh_sample_rounds_total", "counter", "Sampling rounds started.");
    sample(out, "dh_sample_rounds_total", sampler.rounds());
    header(out, "dh_sample_rounds_skipped_total", "counter",
           "A device's part of a sampling round skipped: its line did not answer, or its "
           "previous round had not ended.");
    sample(out, "dh_sample_rounds_skipped_total", sampler.skipped());

    const auto& m = ctx.metrics;
    header(out, "dh_connections_open", "gauge", "Open client connections.");
    sample(out, "dh_connections_open", static_cast<std::uint64_t>(ctx.open_connections()));
    header(out, "dh_connections_refused_total", "counter",
           "Connections closed at accept because the connection limit was reached.");
    sample(out, "dh_connections_refused_total", m.connections_refused());
    header(out, "dh_http_requests_total", "counter", "HTTP requests answered, by status.");
    const auto answers = m.answers();
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i] != 0)
            sample(out, "dh_http_requests_total", "status", std::to_string(i + 100), answers[i]);
    header(out, "dh_events_published_total", "counter",
           "Change and error events published by the nodes.");
    sample(out, "dh_events_published_total", ctx.db().last_sequence());
    header(out, "dh_subscribers_dropped_total", "counter",
           "WebSocket and SSE sessions disconnected because their outgoing queue was full.");
    sample(out, "dh_subscribers_dropped_total", m.subscribers_dropped());

    header(out, "dh_lane_threads", "gauge",
           "Threads of the devices' lanes (one per device with operations under way).");
    sample(out, "dh_lane_threads", static_cast<std::uint64_t>(ctx.lanes().threads()));
    header(out, "dh_lane_operations_waiting", "gauge",
           "Node operations waiting in the devices' lanes.");
    sample(out, "dh_lane_operations_waiting", static_cast<std::uint64_t>(ctx.lanes().waiting()));

    serial_figures(out, ctx.serial_lines());
    device_figures(out, ctx.serial_lines().devices());
    build_info(out, ctx.identity());
    process_figures(out, ctx.metrics.process_start());
    return out;
}

api_result metrics_result(const server_context& ctx) {
    api_result r{200, metrics_text(ctx)};
    r.content_type = metrics_content_type;
    return r;
}

}  // namespace dh_api_server
