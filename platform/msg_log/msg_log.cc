#include "platform/msg_log/msg_log.hh"
#include "platform/msg_log/utc_time.hh"

#include "platform/msg_log/journal.hh"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

namespace msg_log {

namespace {

std::atomic<int> stderr_max_level{debug};
// Standard error is the journal's stream: lines carry their priority and no
// time stamp (the journal adds its own).
std::atomic<bool> stderr_to_journal{false};

// Writes "time severity [channel] message" lines to standard error.
class stderr_backend : public sinks::basic_formatted_sink_backend<char, sinks::concurrent_feeding> {
  public:
    void consume(const logging::record_view& rec, const string_type&) {
        const auto level = logging::extract<severity_level>("Severity", rec);
        if (level && static_cast<int>(*level) > stderr_max_level.load()) return;
        const auto channel = logging::extract<std::string>("Channel", rec);
        const auto message = logging::extract<std::string>("Message", rec);
        std::string line;
        if (stderr_to_journal.load()) {
            // "<N>": the priority journald reads off the line's start.
            line += '<';
            line += std::to_string(level ? static_cast<int>(*level) : static_cast<int>(info));
            line += '>';
        } else {
            line = utc_timestamp();
            line += ' ';
        }
        if (level) {
            std::ostringstream os;
            os << *level;
            line += os.str();
        }
        line += " [";
        if (channel) line += *channel;
        line += "] ";
        if (message) line += *message;
        line += '\n';
        std::cerr << line << std::flush;
    }
};

void install_default_sink() {
    detect_journal_stream();
    using frontend = sinks::synchronous_sink<stderr_backend>;
    logging::core::get()->add_sink(
        boost::make_shared<frontend>(boost::make_shared<stderr_backend>()));
}

}  // namespace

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

}  // namespace msg_log

BOOST_LOG_GLOBAL_LOGGER_INIT(msg_log_slg, msg_log::logger_t) {
    msg_log::install_default_sink();
    return msg_log::logger_t();
}
