#include "platform/msg_log/msg_log.hh"
#include "platform/msg_log/utc_time.hh"

#include "platform/msg_log/flood_limiter.hh"
#include "platform/msg_log/journal.hh"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

namespace msg_log {

namespace {

std::atomic<int> stderr_max_level{debug};
// Standard error is the journal's stream: lines carry their priority and no
// time stamp (the journal adds its own).
std::atomic<bool> stderr_to_journal{false};
// Time source of the flood limit; nullptr is the steady clock.
std::atomic<clock_function> flood_clock{nullptr};

// Channel of the summaries of the channels beyond those the limiter tracks.
constexpr const char* own_channel = "msg_log";

// Writes "time severity [channel] message" lines to standard error, no more
// than the flood limit lets through. The frontend feeds one record at a time,
// which is what the limiter needs.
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
        const clock_function clock = flood_clock.load();
        const auto verdict =
            limiter_.admit(channel_text, clock != nullptr ? clock() : flood_limiter::clock::now());
        // A summary is written whatever the level limit: the records it
        // counts passed that limit.
        std::string text;
        for (const auto& s : verdict.summaries) {
            if (s.channel.empty())
                append_line(text, warning, own_channel,
                            "suppressed " + std::to_string(s.count) +
                                " log records of channels beyond the " +
                                std::to_string(limiter_.max_channels()) + " tracked" +
                                limit_note());
            else
                append_line(text, warning, s.channel,
                            "suppressed " + std::to_string(s.count) + " log records of channel " +
                                s.channel + limit_note());
        }
        if (verdict.write)
            append_line(text, level ? std::optional(*level) : std::nullopt, channel_text,
                        message ? *message : std::string());
        if (!text.empty()) std::cerr << text << std::flush;
    }

  private:
    // The summary says what the limit is rather than when: it may be written
    // well after the window it counts.
    std::string limit_note() const {
        return " (more than " + std::to_string(limiter_.limit()) + " in one second)";
    }

    static void append_line(std::string& text, std::optional<severity_level> level,
                            const std::string& channel, const std::string& message) {
        if (stderr_to_journal.load()) {
            // "<N>": the priority journald reads off the line's start.
            text += '<';
            text += std::to_string(level ? static_cast<int>(*level) : static_cast<int>(info));
            text += '>';
        } else {
            text += utc_timestamp();
            text += ' ';
        }
        if (level) {
            std::ostringstream os;
            os << *level;
            text += os.str();
        }
        text += " [";
        text += channel;
        text += "] ";
        text += message;
        text += '\n';
    }

    flood_limiter limiter_;
};

void install_default_sink() {
    detect_journal_stream();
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
    static const char* const names[] = {"emergency", "alert",  "critical", "error",
                                        "warning",   "notice", "info",     "debug"};
    const int i = static_cast<int>(level);
    if (i >= 0 && i < 8) return os << names[i];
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

record_pump::record_pump(severity_level level, const std::string& channel)
    : lock_(statement_mutex()) {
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

bool detect_journal_stream() {
    bool journal = false;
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
    }
    stderr_to_journal.store(journal);
    return journal;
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
