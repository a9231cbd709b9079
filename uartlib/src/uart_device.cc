#include "uartlib/src/uart_device.hh"

#include "platform/msg_log/msg_log.hh"
#include "uartlib/src/blocking_reader.hh"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/write.hpp>

#include <execinfo.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace {

// `text` in double quotes, control bytes and quotes escaped, so that a record
// stays one line whatever the line carried.
std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += hex[byte >> 4U];
            out += hex[byte & 0xfU];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

int default_classifier(unsigned char byte) {
    switch (byte) {
        case '\r':
        case '\n':
            return 0;
        case '>':
            return 2;
        default:
            return 1;
    }
}

}  // namespace

// The context is run by one thread at a time (callers serialise), which the
// concurrency hint of 1 tells Asio; it spares the scheduler's cross-thread
// wake-ups on every byte.
uart_device::uart_device(const std::string& path, const uart_settings& settings)
    : path_(path), settings_(settings), context_(1), port_(context_) {
    // The errors name the line and what failed, for the log of a daemon that
    // cannot start.
    const auto fail = [&path](const char* what, const boost::system::error_code& ec) {
        throw std::system_error(ec.value(), std::generic_category(),
                                std::string(what) + " the serial line " + path);
    };
    boost::system::error_code ec;
    port_.open(path, ec);
    if (ec) fail("Cannot open", ec);
    port_.set_option(boost::asio::serial_port_base::baud_rate(115200), ec);
    if (!ec)
        port_.set_option(boost::asio::serial_port_base::flow_control(
                             boost::asio::serial_port_base::flow_control::none),
                         ec);
    if (ec) fail("Cannot set up", ec);
}

void uart_device::write(const char* data, std::size_t length) {
    exchange_start_ = std::chrono::steady_clock::now();
    exchange_open_ = true;
    command_.clear();
    try {
        if (out_of_step_) resynchronise();
        if (msg_log::enabled(msg_log::debug)) command_.assign(data, length);
        send(data, length);
        unanswered_returns_ += static_cast<std::uint32_t>(std::count(data, data + length, '\r'));
    } catch (const std::exception&) {
        fail_exchange();
        throw;
    }
}

void uart_device::resynchronise() {
    // After a give-up the device may still answer what it was sent (one that
    // stalled and then works through its input, at whatever pace): each
    // command and push of the failed exchanges is owed a prompt, and the
    // first of those would be taken for the next command's answer (an empty
    // one passes for a setting's success). So a push goes first, without
    // discarding what has come, and the line is read until every owed prompt
    // has come, or a silence after a prompt says that the device dropped the
    // rest. A line that stays silent is given up as an exchange would be,
    // without the command having been sent; one that keeps sending is given
    // up at the answer's bound.
    using clock = std::chrono::steady_clock;
    static const classifier classify(default_classifier);
    const auto end = clock::now() + settings_.timeout * (std::int64_t{settings_.max_retries} + 1);
    push();
    blocking_reader reader(context_, port_, settings_.timeout, pending_);
    std::string seen;
    std::size_t bytes = 0;
    std::uint32_t pushes = 0;
    bool prompted = false;
    while (!prompted || stale_prompts_ + unanswered_returns_ > 0) {
        char byte = 0;
        if (!reader.read_byte(byte, prompted)) {
            if (prompted) break;
            push_after_silence(seen, pushes, false);
            continue;
        }
        if (clock::now() >= end)
            give_up(std::move(seen), pushes, "Time limit at serial read, read so far:");
        if (++bytes > max_answer_bytes)
            give_up(std::move(seen), pushes, "Answer too long at serial read, read so far:");
        switch (classify(static_cast<unsigned char>(byte))) {
            case 1:
                seen.push_back(byte);
                break;
            case 2:
                prompted = true;
                if (stale_prompts_ > 0)
                    --stale_prompts_;
                else if (unanswered_returns_ > 0)
                    --unanswered_returns_;
                break;
            default:
                break;
        }
    }
    stale_prompts_ = 0;
    unanswered_returns_ = 0;
    out_of_step_ = false;
}

void uart_device::push_after_silence(std::string& so_far, std::uint32_t& pushes,
                                     bool past_time_limit) {
    if (observer_) observer_->timed_out();
    if (pushes >= settings_.max_retries)
        give_up(std::move(so_far), pushes, "Timeout at serial read, read so far:");
    if (past_time_limit)
        give_up(std::move(so_far), pushes, "Time limit at serial read, read so far:");
    MSG_LOG(msg_log::error, "read")
        << "Error reading char; giving a push; length: " << so_far.length()
        << ", retries:" << pushes + 1 << ", read so far: '" << so_far << "'"
        << msg_log::getCodeTrace(__FILE__, __LINE__);
    push();
    ++pushes;
}

void uart_device::lose_step() noexcept {
    out_of_step_ = true;
    stale_prompts_ = std::min(max_stale_prompts, stale_prompts_ + unanswered_returns_);
    unanswered_returns_ = 0;
}

void uart_device::fail_exchange() noexcept {
    if (!exchange_open_) return;
    lose_step();
    if (observer_) observer_->gave_up();
    exchange_ended(false);
}

void uart_device::log_exchange(std::string_view outcome, const std::string& answer,
                               std::uint32_t pushes) {
    if (!exchange_open_ || !msg_log::enabled(msg_log::debug)) return;
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - exchange_start_;
    MSG_LOG(msg_log::debug, exchange_channel)
        << path_ << ": sent " << (command_.empty() ? std::string("nothing") : escaped(command_))
        << ", " << outcome << ' ' << escaped(answer) << " after " << std::fixed
        << std::setprecision(1) << took.count() << " ms, " << pushes << " pushes";
    command_.clear();
}

void uart_device::exchange_ended(bool answered) noexcept {
    if (!exchange_open_) return;
    exchange_open_ = false;
    // The device answers: what its pushes were still owed is not waited for.
    if (answered) unanswered_returns_ = 0;
    if (observer_)
        observer_->exchange_done(std::chrono::steady_clock::now() - exchange_start_, answered);
}

void uart_device::send(const char* data, std::size_t length) {
    const int result = ::tcflush(port_.native_handle(), TCIOFLUSH);
    pending_.clear();  // read from the line already, so flushed with it
    if (result != 0) {
        const int error = errno;
        throw std::runtime_error("tcflush error: " + std::to_string(result) + " (" +
                                 std::generic_category().message(error) + ")");
    }
    boost::asio::write(port_, boost::asio::buffer(data, length));
}

void uart_device::push() {
    // Nothing is flushed: what the line has sent since the command is its
    // answer (or a push's prompt), however late.
    boost::asio::write(port_, boost::asio::buffer("\r", 1));
    ++unanswered_returns_;
}

std::string uart_device::read() {
    static const classifier classify(default_classifier);
    return read(classify);
}

std::string uart_device::read(const classifier& classify) {
    if (!classify) throw std::bad_function_call();
    try {
        return read_answer(classify);
    } catch (const std::exception&) {
        fail_exchange();  // a failure of the line itself: the give-ups have ended theirs
        throw;
    }
}

std::string uart_device::read_answer(const classifier& classify) {
    using clock = std::chrono::steady_clock;
    if (!exchange_open_) {
        exchange_start_ = clock::now();
        exchange_open_ = true;
    }
    // The time a silent device takes to be given up. A device that keeps
    // sending without its prompt gets no longer: the first byte or silence
    // after it ends the read. A device that sends nothing is left to the
    // pushes alone, so that their count and spacing never depend on how long
    // the pushes themselves took.
    const auto end = clock::now() + settings_.timeout * (std::int64_t{settings_.max_retries} + 1);
    std::string answer;
    std::uint32_t pushes = 0;
    bool received = false;
    blocking_reader reader(context_, port_, settings_.timeout, pending_);
    for (;;) {
        char byte = 0;
        if (!reader.read_byte(byte)) {
            push_after_silence(answer, pushes, received && clock::now() >= end);
            continue;
        }
        received = true;
        if (clock::now() >= end)
            give_up(std::move(answer), pushes, "Time limit at serial read, read so far:");
        switch (classify(static_cast<unsigned char>(byte))) {
            case 1:
                if (answer.size() >= max_answer_bytes)
                    give_up(std::move(answer), pushes,
                            "Answer too long at serial read, read so far:");
                answer.push_back(byte);
                break;
            case 2:
                boost::algorithm::trim(answer);
                if (pushes > 0 && read_push_prompts(reader, classify, pushes, end) > 0 &&
                    answer.empty()) {
                    // The prompt was a push's: the command itself got no
                    // answer, though the line answers.
                    log_exchange("no answer to the command, only to its pushes", answer, pushes);
                    exchange_ended(true);
                    throw std::runtime_error("No answer to the command, only to its pushes");
                }
                log_exchange("answer", answer, pushes);
                exchange_ended(true);
                return answer;
            default:
                break;
        }
    }
}

std::uint32_t uart_device::read_push_prompts(blocking_reader& reader, const classifier& classify,
                                             std::uint32_t pushes,
                                             std::chrono::steady_clock::time_point end) {
    // Answers come in the order their commands went out: when the command
    // was answered, one prompt for each push follows the one just read.
    std::uint32_t owed = pushes;
    char byte = 0;
    while (owed > 0 && std::chrono::steady_clock::now() < end && reader.read_byte(byte, true))
        if (classify(static_cast<unsigned char>(byte)) == 2) --owed;
    return owed;
}

void uart_device::give_up(std::string answer, std::uint32_t pushes, const char* reason) {
    lose_step();
    if (observer_) observer_->gave_up();
    log_exchange(std::string("gave up: ") + reason, answer, pushes);
    exchange_ended(false);
    std::replace(answer.begin(), answer.end(), '\r', '-');
    std::replace(answer.begin(), answer.end(), '\n', '-');
    MSG_LOG(msg_log::error, "read") << "Read reading char; giving up; length: " << answer.length()
                                    << ", retries: " << pushes + 1 << ", read so far: '" << answer
                                    << "'" << msg_log::getCodeTrace(__FILE__, __LINE__);

    constexpr int max_frames = 100;
    void* frames[max_frames];
    const int count = ::backtrace(frames, max_frames);
    std::string text = "backtrace() returned: " + std::to_string(count) + " addresses\n";
    // Best effort: nothing is left to report a failed write to.
    static_cast<void>(std::fputs(text.c_str(), stdout));
    static_cast<void>(std::fflush(stdout));

    // The dump is a diagnostic: when the symbols cannot be resolved (out of
    // memory) the caller still gets the time-out below instead of the process
    // ending under it.
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        std::perror("backtrace_symbols");
    } else {
        for (int i = 0; i < count; ++i) {
            text += "**** Function ";
            text += symbols[i];
            text += "  <<<< end of string\n";
        }
        std::free(symbols);  // NOLINT: allocated by backtrace_symbols
        MSG_LOG(msg_log::error, "BACKTRACE") << text << msg_log::getCodeTrace(__FILE__, __LINE__);
    }
    throw std::runtime_error(reason + answer);
}
