// One-byte read with a time-out on a serial port.
//
// Starts an asynchronous one-byte read and a steady timer on the device's
// io_context and runs that context on the calling thread until both handlers
// have run; whichever completes first cancels the other. The reader borrows
// the context and the port: it must not outlive the uart_device that owns
// them, and only one reader of a device may run at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

class blocking_reader {
  public:
    blocking_reader(boost::asio::io_context& context, boost::asio::serial_port& port,
                    std::chrono::milliseconds timeout);
    blocking_reader(const blocking_reader&) = delete;
    blocking_reader& operator=(const blocking_reader&) = delete;

    // True when a byte was read into `out`; false on time-out or a failed
    // read, with `out` set to 0.
    bool read_byte(char& out);

  private:
    void read_done(const boost::system::error_code& ec, std::size_t transferred);
    void time_out(const boost::system::error_code& ec);

    boost::asio::io_context& context_;
    boost::asio::serial_port& port_;
    std::chrono::milliseconds timeout_;
    boost::asio::steady_timer timer_;
    bool read_error_ = true;
    // Target of the pending read; a member so that it outlives a run of the
    // context that ended by an exception with the read still pending.
    char buffer_ = 0;
};
