// What a serial line tells whoever watches it (the daemon connects it to the
// API server's metrics and to the lane of the line's device): how each
// exchange ended and how long it took, every silence, every give-up.
//
// Calls come on the thread that runs the exchange and must not block.
#pragma once

#include <chrono>

class uart_observer {
  public:
    virtual ~uart_observer() = default;
    // One request/answer exchange ended after `took`: with the device's
    // answer (`answered`), or given up.
    virtual void exchange_done(std::chrono::steady_clock::duration took,
                               bool answered) noexcept = 0;
    // A wait for (part of) an answer ran out.
    virtual void timed_out() noexcept = 0;
    // An exchange failed for good, after its retries.
    virtual void gave_up() noexcept = 0;
};
