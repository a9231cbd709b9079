// Base class that gives a device class one uart_device and turns its failures
// into dh_error -5.
#pragma once

#include "uartlib/src/uart_device.hh"
#include "uartlib/src/uart_settings.hh"

#include <chrono>
#include <cstddef>
#include <string>

class uart_mixin {
  public:
    // 5 s per byte, 5 pushes per answer: a silent device is given up after
    // six silent periods, 30 s in all.
    static constexpr uart_settings default_settings{std::chrono::milliseconds(5000), 5};

    explicit uart_mixin(const std::string& path, const uart_settings& settings = default_settings);
    uart_mixin(const uart_mixin&) = delete;
    uart_mixin& operator=(const uart_mixin&) = delete;

    // Called with 0 after each successful uartWrite or uartRead and with 1
    // after each failed one. Does nothing here.
    virtual void on_communication_status(unsigned int status);

    // Throw dh_error(-5, "uartWrite " / "uartRead " + cause) for any
    // std::runtime_error of the serial line (Boost.System errors included);
    // other exceptions pass through unchanged.
    void uartWrite(const char* data, std::size_t length);
    void uartWrite(const std::string& text);
    std::string uartRead();

    uart_device uart;

  protected:
    // Not deleted through this base: the owner's interface carries the
    // virtual destructor.
    ~uart_mixin() = default;
};
