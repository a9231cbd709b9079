// Notices to the service manager for units of Type=notify: "ready" once the
// daemon serves, "stopping" when it begins to stop, a watchdog ping while it
// is well, and a status line for the operator. Each is sent to the socket
// named by NOTIFY_SOCKET (a path, or an abstract name after "@"); without
// that variable (a daemon started by hand or by a test) nothing is sent.
#pragma once

#include <chrono>
#include <string_view>

namespace service_notify {

// Sends READY=1. Returns true when a notice was sent.
bool ready() noexcept;

// Sends STOPPING=1. Returns true when a notice was sent.
bool stopping() noexcept;

// The interval within which the service manager expects a watchdog() ping
// from this process: WATCHDOG_USEC, when it is a positive number of
// microseconds and WATCHDOG_PID, if set, names this process (the manager
// sets both for the unit's main process only). Zero when the watchdog is
// not for this process; then no ping is expected.
std::chrono::microseconds watchdog_interval() noexcept;

// Sends WATCHDOG=1. Returns true when a notice was sent. It does not wait:
// with the manager's queue full, the ping is dropped.
bool watchdog() noexcept;

// Sends STATUS=`text`, a one-line state shown by the service manager.
// Returns true when a notice was sent; `text` holding a line break is not
// sent (it would end the assignment and begin another). Like watchdog(), it
// does not wait for room in the manager's queue.
bool status(std::string_view text) noexcept;

}  // namespace service_notify
