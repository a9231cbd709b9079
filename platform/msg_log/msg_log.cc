#include "platform/msg_log/msg_log.hh"
#include "platform/msg_log/utc_time.hh"

#include "common/unique_fd.hh"
#include "platform/msg_log/flood_limiter.hh"
#include "platform/msg_log/journal.hh"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

namespace msg_log {

namespace {

constexpr std::array<const char*, 8> level_names = {"emergency", "alert",  "critical", "error",
                                                    "warning",   "notice", "info",     "debug"};

std::atomic<int> log_level{info};
std::atomic<int> stderr_max_level{debug};
// Standard error is the journal's stream: lines carry their priority and no
// time stamp (the journal adds its own).
std::atomic<bool> stderr_to_journal{false};
// Time source of the flood limit; nullptr is the steady clock.
std::atomic<clock_function> flood_clock{nullptr};

// Journald's native socket while standard error is its stream socket: the
// datagram socket the entries leave by and the address they go to.
struct journal_target {
    dh::unique_fd socket;
    sockaddr_un address{};
    socklen_t address_length = 0;
};

std::mutex& journal_mutex() {
    static std::mutex m;
    return m;
}

// Under journal_mutex(). Never destroyed: a record may still come while the
// process exits.
std::optional<journal_target>& native_journal() {
    static auto* const target =
        new std::optional<journal_target>();  // NOLINT(cppcoreguidelines-owning-memory)
    return *target;
}

std::optional<journal_target> open_journal_target(const std::string& path) {
    journal_target t;
    t.address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof t.address.sun_path) return std::nullopt;
    std::memcpy(t.address.sun_path, path.data(), path.size());
    t.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    t.socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!t.socket) return std::nullopt;
    return t;
}

// Sends one entry; false when the socket does not take it.
bool send_entry(const journal_target& t, const std::string& entry) {
    ssize_t sent = -1;
    do {
        sent = ::sendto(t.socket.get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&t.address), t.address_length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(entry.size());
}

void append_field(std::string& entry, std::string_view name, std::string_view value) {
    entry += name;
    if (value.find('\n') == std::string_view::npos) {
        entry += '=';
        entry += value;
    } else {
        entry += '\n';
        std::uint64_t length = value.size();
        for (int i = 0; i < 8; ++i, length >>= 8U)
            entry += static_cast<char>(static_cast<unsigned char>(length & 0xffU));
        entry += value;
    }
    entry += '\n';
}

// The text of a record as its line shows it, without time or priority:
// "severity [channel] message".
std::string record_text(std::optional<severity_level> level, std::string_view channel,
                        std::string_view message) {
    std::string text;
    if (level) {
        const int i = static_cast<int>(*level);
        text += i >= 0 && i < 8 ? level_names[static_cast<std::size_t>(i)] : std::to_string(i);
    }
    text += " [";
    text += channel;
    text += "] ";
    text += message;
    return text;
}

// Channel of the summaries of the channels beyond those the limiter tracks.
constexpr const char* own_channel = "msg_log";

// Writes each record to standard error as one "time severity [channel]
// message" line, or to the journal (journal.hh), no more than the flood limit
// lets through. The frontend feeds one record at a time, which is what the
// limiter needs.
class stderr_backend
    : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
  public:
    void consume(const logging::record_view& rec, const string_type&) {
        const auto level = logging::extract<severity_level>("Severity", rec);
        // Records this sink does not print do not count towards the limit.
        if (level && static_cast<int>(*level) > stderr_max_level.load()) return;
        const auto channel = logging::extract<std::string>("Channel", rec);
        const auto message = logging::extract<std::string>("Message", rec);
        const std::string channel_text = channel ? *channel : std::string();
        flood_limiter::verdict verdict;
        if (level && *level >= debug) {
            verdict.write = true;
        } else {
            const clock_function clock = flood_clock.load();
            verdict = limiter_.admit(channel_text,
                                     clock != nullptr ? clock() : flood_limiter::clock::now());
        }
        // A summary is written whatever the level limit: the records it
        // counts passed that limit.
        std::string text;
        std::lock_guard journal_lock(journal_mutex());
        const auto& journal = native_journal();
        const auto write = [&](std::optional<severity_level> l, const std::string& ch,
                               const std::string& m) {
            if (journal &&
                send_entry(*journal, journal_entry(l.value_or(info), ch, m, identifier())))
                return;
            append_lines(text, l, ch, m);
        };
        for (const auto& s : verdict.summaries) {
            if (s.channel.empty())
                write(warning, own_channel,
                      "suppressed " + std::to_string(s.count) +
                          " log records of channels beyond the " +
                          std::to_string(limiter_.max_channels()) + " tracked" + limit_note());
            else
                write(warning, s.channel,
                      "suppressed " + std::to_string(s.count) + " log records of channel " +
                          s.channel + limit_note());
        }
        if (verdict.write)
            write(level ? std::optional(*level) : std::nullopt, channel_text,
                  message ? *message : std::string());
        if (!text.empty()) std::cerr << text << std::flush;
    }

  private:
    // The summary says what the limit is rather than when: it may be written
    // well after the window it counts.
    std::string limit_note() const {
        return " (more than " + std::to_string(limiter_.limit()) + " in one second)";
    }

    static std::string_view identifier() { return program_invocation_short_name; }

    // The record's line, or lines when its message holds newlines. For the
    // journal's stream each line starts with the priority ("<N>"), which
    // journald reads off every line it cuts; otherwise the record starts with
    // the UTC time.
    static void append_lines(std::string& text, std::optional<severity_level> level,
                             const std::string& channel, const std::string& message) {
        const std::string body = record_text(level, channel, message);
        if (!stderr_to_journal.load()) {
            text += utc_timestamp();
            text += ' ';
            text += body;
            text += '\n';
            return;
        }
        const std::string prefix =
            "<" + std::to_string(level ? static_cast<int>(*level) : static_cast<int>(info)) + ">";
        std::string_view rest(body);
        for (;;) {
            const auto end = rest.find('\n');
            text += prefix;
            text += rest.substr(0, end);
            text += '\n';
            if (end == std::string_view::npos || end + 1 == rest.size()) break;
            rest.remove_prefix(end + 1);
        }
    }

    flood_limiter limiter_;
};

// Checks whether standard error is the journal's stream and where records
// go (see detect_journal_stream).
bool detect_journal(const std::string& native_socket) {
    bool journal = false;
    bool socket = false;
    // JOURNAL_STREAM is "device:inode" of the stream the service manager
    // connected; it names standard error only while fd 2 is still that stream.
    // The daemons never change their environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* stream = std::getenv("JOURNAL_STREAM"); stream != nullptr) {
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        struct stat st {};
        if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(2, &st) == 0)
            journal = static_cast<unsigned long long>(st.st_dev) == dev &&
                      static_cast<unsigned long long>(st.st_ino) == ino;
        socket = journal && S_ISSOCK(st.st_mode);
    }
    std::lock_guard lock(journal_mutex());
    native_journal() = socket ? open_journal_target(native_socket) : std::nullopt;
    stderr_to_journal.store(journal);
    return journal;
}

void install_default_sink() {
    detect_journal(journal_socket);
    using frontend = sinks::synchronous_sink<stderr_backend>;
    logging::core::get()->add_sink(
        boost::make_shared<frontend>(boost::make_shared<stderr_backend>()));
}

}  // namespace

flood_limiter::verdict flood_limiter::admit(const std::string& channel, clock::time_point now) {
    verdict v;
    if (now >= next_due_) end_windows(now, v.summaries);
    window_state& w = window_of(channel, now, v.summaries);
    // A window holding a count has ended above (next_due_ is never later than
    // its end); this one suppressed nothing.
    if (over(w, now)) w = window_state{now};
    if (w.written < limit_) {
        ++w.written;
        v.write = true;
    } else if (w.suppressed++ == 0) {
        next_due_ = std::min(next_due_, w.start + window_);
    }
    return v;
}

void flood_limiter::end_windows(clock::time_point now, std::vector<suppressed>& due) {
    next_due_ = clock::time_point::max();
    const auto holds_count = [this](const window_state& w) {
        next_due_ = std::min(next_due_, w.start + window_);
    };
    if (shared_.suppressed > 0) {
        if (over(shared_, now)) {
            due.push_back({"", shared_.suppressed});
            shared_ = window_state{};
        } else {
            holds_count(shared_);
        }
    }
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (over(it->second, now)) {
            if (it->second.suppressed > 0) due.push_back({it->first, it->second.suppressed});
            it = windows_.erase(it);
        } else {
            if (it->second.suppressed > 0) holds_count(it->second);
            ++it;
        }
    }
}

flood_limiter::window_state& flood_limiter::window_of(const std::string& channel,
                                                      clock::time_point now,
                                                      std::vector<suppressed>& due) {
    if (auto it = windows_.find(channel); it != windows_.end()) return it->second;
    if (windows_.size() >= max_channels_) end_windows(now, due);
    if (windows_.size() < max_channels_)
        return windows_.emplace(channel, window_state{now}).first->second;
    return shared_;
}

std::ostream& operator<<(std::ostream& os, severity_level level) {
    const int i = static_cast<int>(level);
    if (i >= 0 && i < 8) return os << level_names[static_cast<std::size_t>(i)];
    return os << i;
}

std::string getCodeTrace(const std::string& file, unsigned int line) {
    const auto slash = file.find_last_of('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    return " [" + base + ":" + std::to_string(line) + "]";
}

std::recursive_mutex& statement_mutex() {
    static std::recursive_mutex m;
    return m;
}

record_pump::record_pump(severity_level level, const std::string& channel) {
    if (!enabled(level)) return;
    lock_ = std::unique_lock(statement_mutex());
    auto& lg = msg_log_slg::get();
    if (!logging::core::get()->get_logging_enabled()) return;
    lg.channel(channel);
    record_ = lg.open_record(keywords::severity = level);
    if (record_) stream_.emplace(record_);
}

record_pump::~record_pump() {
    stream_.reset();
}

void record_pump::push() {
    pushed_ = true;
    if (!record_) return;
    stream_->flush();
    msg_log_slg::get().push_record(std::move(record_));
}

struct capture::impl {
    class backend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
      public:
        void consume(const logging::record_view& rec) {
            captured_record r{};
            if (auto level = logging::extract<severity_level>("Severity", rec)) r.severity = *level;
            if (auto ch = logging::extract<std::string>("Channel", rec)) r.channel = *ch;
            if (auto msg = logging::extract<std::string>("Message", rec)) r.message = *msg;
            std::lock_guard lock(mutex);
            records.push_back(std::move(r));
        }
        mutable std::mutex mutex;
        std::vector<captured_record> records;
    };
    boost::shared_ptr<backend> be = boost::make_shared<backend>();
    boost::shared_ptr<sinks::synchronous_sink<backend>> sink =
        boost::make_shared<sinks::synchronous_sink<backend>>(be);
};

capture::capture() : impl_(std::make_unique<impl>()) {
    msg_log_slg::get();  // make sure the default sink exists first
    logging::core::get()->add_sink(impl_->sink);
}

capture::~capture() {
    logging::core::get()->remove_sink(impl_->sink);
}

std::vector<captured_record> capture::records() const {
    std::lock_guard lock(impl_->be->mutex);
    return impl_->be->records;
}

std::vector<captured_record> capture::records(const std::string& channel) const {
    std::vector<captured_record> out;
    std::lock_guard lock(impl_->be->mutex);
    for (const auto& r : impl_->be->records)
        if (r.channel == channel) out.push_back(r);
    return out;
}

void capture::clear() {
    std::lock_guard lock(impl_->be->mutex);
    impl_->be->records.clear();
}

bool detect_journal_stream(const std::string& native_socket) {
    // The logger's first use checks with the default socket: it comes first.
    msg_log_slg::get();
    return detect_journal(native_socket);
}

std::string journal_entry(severity_level level, std::string_view channel, std::string_view message,
                          std::string_view identifier) {
    std::string entry;
    entry.reserve(message.size() + channel.size() + identifier.size() + 96);
    append_field(entry, "MESSAGE", record_text(level, channel, message));
    append_field(entry, "PRIORITY", std::to_string(static_cast<int>(level)));
    append_field(entry, "SYSLOG_IDENTIFIER", identifier);
    append_field(entry, "LOG_CHANNEL", channel);
    return entry;
}

void set_level(severity_level level) noexcept {
    log_level.store(static_cast<int>(level));
}

severity_level level() noexcept {
    return static_cast<severity_level>(log_level.load());
}

bool enabled(severity_level level) noexcept {
    return static_cast<int>(level) <= log_level.load();
}

std::optional<severity_level> parse_level(std::string_view text) noexcept {
    for (const severity_level l : {error, warning, info, debug})
        if (text == level_names[static_cast<std::size_t>(l)]) return l;
    return std::nullopt;
}

void set_stderr_max_level(severity_level level) {
    stderr_max_level.store(static_cast<int>(level));
}

void set_flood_clock(clock_function clock) {
    flood_clock.store(clock);
}

}  // namespace msg_log

BOOST_LOG_GLOBAL_LOGGER_INIT(msg_log_slg, msg_log::logger_t) {
    msg_log::install_default_sink();
    return msg_log::logger_t();
}
