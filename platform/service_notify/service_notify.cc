#include "platform/service_notify/service_notify.hh"

#ifdef DH_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace service_notify {

namespace {

bool notify([[maybe_unused]] const char* state) noexcept {
#ifdef DH_HAVE_LIBSYSTEMD
    // Keeps NOTIFY_SOCKET: both notices of a run go to the same socket.
    return sd_notify(0, state) > 0;
#else
    return false;
#endif
}

}  // namespace

bool ready() noexcept {
    return notify("READY=1");
}

bool stopping() noexcept {
    return notify("STOPPING=1");
}

}  // namespace service_notify
