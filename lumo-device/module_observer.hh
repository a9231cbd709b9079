// What the OPT48 driver tells whoever watches the module (the daemon connects
// it to the API server's metrics): answers it could not use, and failed
// requests of the module's GPIO device. The serial line's own figures
// (exchanges, time-outs, give-ups) come from the line, see uart_observer.
//
// Calls come on the thread that runs the operation, possibly on several at
// once, and must not block.
#pragma once

class module_observer {
  public:
    virtual ~module_observer() = default;
    // The module answered a command with ERR.
    virtual void error_answer() noexcept = 0;
    // The module answered, but not in a form its command accepts.
    virtual void bad_answer() noexcept = 0;
    // A request on the GPIO device failed with errno `error`.
    virtual void gpio_failed(int error) noexcept = 0;
};
