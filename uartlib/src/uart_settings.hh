// Timing of one answer read by uart_device.
#pragma once

#include <chrono>
#include <cstdint>

struct uart_settings {
    // Longest wait for one byte of an answer.
    std::chrono::milliseconds timeout;
    // Pushes (a lone carriage return) allowed while one answer is read.
    std::uint32_t max_retries;
};
