// Byte-by-byte reading with a time-out for each byte on a serial port.
//
// Hands out the bytes already read; when there are none, starts an
// asynchronous read of what the line has (up to pending_input's size) and a
// steady timer on the device's io_context, and runs that context on the
// calling thread until both handlers have run; whichever completes first
// cancels the other. So each byte still has the whole time-out, counted from
// when the reader asks for it, while a line that has sent several bytes is
// read in one system call. The reader borrows the context, the port and the
// pending input: it must not outlive the uart_device that owns them, and only
// one reader of a device may run at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>

// Bytes read from a port and not yet handed out. The device keeps them
// between reads, as the line would, and drops them where it flushes the line.
struct pending_input {
    std::array<char, 256> bytes{};
    std::size_t begin = 0;
    std::size_t end = 0;
    void clear() noexcept { begin = end = 0; }
};

class blocking_reader {
  public:
    blocking_reader(boost::asio::io_context& context, boost::asio::serial_port& port,
                    std::chrono::milliseconds timeout, pending_input& pending);
    blocking_reader(const blocking_reader&) = delete;
    blocking_reader& operator=(const blocking_reader&) = delete;

    // True when a byte was read into `out`; false on time-out or a failed
    // read, with `out` set to 0. A time-out is logged unless `quiet` (a read
    // of bytes that may well not come).
    bool read_byte(char& out, bool quiet = false);

  private:
    void read_done(const boost::system::error_code& ec, std::size_t transferred);
    void time_out(const boost::system::error_code& ec);

    boost::asio::io_context& context_;
    boost::asio::serial_port& port_;
    std::chrono::milliseconds timeout_;
    boost::asio::steady_timer timer_;
    bool read_error_ = true;
    bool quiet_ = false;
    // Target of the reads; outlives a run of the context that ended by an
    // exception with a read still pending.
    pending_input& pending_;
};
