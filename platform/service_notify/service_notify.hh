// Notices to the service manager for units of Type=notify: "ready" once the
// daemon serves, "stopping" when it begins to stop. Each is sent to the
// socket named by NOTIFY_SOCKET (a path, or an abstract name after "@");
// without that variable (a daemon started by hand or by a test) nothing is
// sent.
#pragma once

namespace service_notify {

// Sends READY=1. Returns true when a notice was sent.
bool ready() noexcept;

// Sends STOPPING=1. Returns true when a notice was sent.
bool stopping() noexcept;

}  // namespace service_notify
