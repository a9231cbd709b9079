// Process-wide logging on Boost.Log.
//
// Every log statement of the daemons names a severity, a channel text and the
// message pieces, usually followed by the code trace:
//
//     MSG_LOG(msg_log::error, "uart_device") << "read failed: " << e.what()
//                                           << msg_log::getCodeTrace(__FILE__, __LINE__);
//
// The pieces are evaluated only when the logging core is enabled and a record
// opens. The global logger is Boost.Log's single-thread variant; statements
// from several threads are serialised by one process-wide (recursive) lock
// held from opening a record to pushing it, so a piece may itself log.
//
// The process's log level (set_level, info until set) decides which
// statements log at all: a statement above it opens no record and evaluates
// none of its pieces, and no sink sees it, a capture included.
//
// The standard error sink writes at most 20 records a second per channel and
// then one warning line with the count it suppressed (see flood_limiter.hh),
// so one chatty statement in a loop cannot flood the journal. Debug records
// are not limited: they are logged only when an operator asked for them, and
// then every one of them is wanted. The limit is the sink's alone: a capture
// sees every record. Under the service manager the records go to the journal
// (journal.hh).
#pragma once

#include <boost/log/common.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace msg_log {

// Syslog-like levels; the daemons use error (3), warning (4) and info (6).
enum severity_level : int {
    emergency = 0,
    alert = 1,
    critical = 2,
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
    debug = 7,
};

std::ostream& operator<<(std::ostream& os, severity_level level);

// The level statements log up to: error logs errors and worse, debug
// everything. info until set.
void set_level(severity_level level) noexcept;
severity_level level() noexcept;
// Whether a statement of `level` logs: callers check it before work that only
// a record of that level needs.
bool enabled(severity_level level) noexcept;
// "error", "warning", "info" or "debug"; nothing for any other text.
std::optional<severity_level> parse_level(std::string_view text) noexcept;

using logger_t = boost::log::sources::severity_channel_logger<severity_level, std::string>;

// " [file.cc:123]": the base name of the source file and the line. Statements
// append it last, with no separator of their own.
std::string getCodeTrace(const std::string& file, unsigned int line);

// Lock that serialises every statement on the single-thread global logger.
std::recursive_mutex& statement_mutex();

// One log statement: opens a record on construction (under the statement
// lock), exposes its stream, pushes the record on push(). Used through MSG_LOG.
class record_pump {
  public:
    record_pump(severity_level level, const std::string& channel);
    ~record_pump();
    record_pump(const record_pump&) = delete;
    record_pump& operator=(const record_pump&) = delete;

    explicit operator bool() const noexcept { return !pushed_ && static_cast<bool>(record_); }
    boost::log::record_ostream& stream() { return *stream_; }
    void push();

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    boost::log::record record_;
    std::optional<boost::log::record_ostream> stream_;
    bool pushed_ = false;
};

// One record as a capture sees it.
struct captured_record {
    severity_level severity;
    std::string channel;
    std::string message;
};

// Collects every record pushed while it lives (for tests), the ones the flood
// limit keeps off standard error included. Thread-safe.
class capture {
  public:
    capture();
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    std::vector<captured_record> records() const;
    // Records whose channel equals `channel`.
    std::vector<captured_record> records(const std::string& channel) const;
    void clear();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Sets the lowest severity (numerically highest level) the default standard
// error sink prints; records above it are dropped by that sink only.
void set_stderr_max_level(severity_level level);

// Time source of the standard error sink's flood limit: steady_clock::now
// unless a test sets its own; nullptr restores it.
using clock_function = std::chrono::steady_clock::time_point (*)();
void set_flood_clock(clock_function clock);

}  // namespace msg_log

BOOST_LOG_GLOBAL_LOGGER(msg_log_slg, msg_log::logger_t)

#define MSG_LOG(severity_, channel_)                                                   \
    for (::msg_log::record_pump msg_log_pump_((severity_), (channel_)); msg_log_pump_; \
         msg_log_pump_.push())                                                         \
    msg_log_pump_.stream()
