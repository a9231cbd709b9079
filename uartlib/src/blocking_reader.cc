#include "uartlib/src/blocking_reader.hh"

#include "platform/msg_log/msg_log.hh"

#include <boost/asio/error.hpp>

blocking_reader::blocking_reader(boost::asio::io_context& context, boost::asio::serial_port& port,
                                 std::chrono::milliseconds timeout, pending_input& pending)
    : context_(context), port_(port), timeout_(timeout), timer_(context), pending_(pending) {}

bool blocking_reader::read_byte(char& out, bool quiet) {
    out = 0;
    quiet_ = quiet;
    if (pending_.begin < pending_.end) {
        out = pending_.bytes[pending_.begin++];
        return true;
    }
    pending_.clear();
    read_error_ = true;
    context_.restart();
    port_.async_read_some(
        boost::asio::buffer(pending_.bytes),
        [this](const boost::system::error_code& ec, std::size_t n) { read_done(ec, n); });
    // expires_from_now saturates a deadline that would overflow.
    timer_.expires_from_now(timeout_);
    timer_.async_wait([this](const boost::system::error_code& ec) { time_out(ec); });
    context_.run();
    if (read_error_) return false;
    out = pending_.bytes[pending_.begin++];
    return true;
}

void blocking_reader::read_done(const boost::system::error_code& ec, std::size_t transferred) {
    read_error_ = ec || transferred == 0;
    pending_.begin = 0;
    pending_.end = read_error_ ? 0 : transferred;
    timer_.cancel();
}

void blocking_reader::time_out(const boost::system::error_code& ec) {
    if (!ec) {
        if (!quiet_)
            MSG_LOG(msg_log::error, "time_out")
                << "Timeout on UART read" << msg_log::getCodeTrace(__FILE__, __LINE__);
        // Makes read_done run with operation_aborted, which marks the read failed.
        port_.cancel();
    } else if (ec != boost::asio::error::operation_aborted) {
        MSG_LOG(msg_log::error, "time_out")
            << ec.message() << msg_log::getCodeTrace(__FILE__, __LINE__);
    }
}
