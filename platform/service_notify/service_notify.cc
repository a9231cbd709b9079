#include "platform/service_notify/service_notify.hh"

#include "common/unique_fd.hh"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace service_notify {

namespace {

// The notification protocol of the service manager: one datagram holding the
// state text, sent to the AF_UNIX socket that NOTIFY_SOCKET names, either a
// path ("/run/...") or an abstract name ("@..."). Written here rather than
// taken from the service manager's client library, which with its own
// dependencies added about 1 MB to each daemon's resident memory for these
// few datagrams.
// The text is `state` followed by `value`, gathered by the kernel: nothing to
// allocate. With `wait` false a notice that finds the manager's queue full
// is dropped rather than waiting for room, which would hold up the caller.
bool notify(std::string_view state, std::string_view value = {}, bool wait = true) noexcept {
    // Read afresh for each notice: every notice of a run goes to the same
    // socket, and the daemons never change their environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* const name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // Names of other socket families, and names too long for a socket
    // address, are not for this daemon to interpret.
    if (length < 2 || (name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name, length);
    std::size_t address_length = offsetof(sockaddr_un, sun_path) + length;
    if (name[0] == '@')
        address.sun_path[0] = '\0';  // abstract: the name is exactly its bytes
    else
        ++address_length;  // a path: its terminating zero included

    // The datagram socket of this notice, closed when it has been sent.
    const dh::unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    iovec parts[2] = {{const_cast<char*>(state.data()), state.size()},
                      {const_cast<char*>(value.data()), value.size()}};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = static_cast<socklen_t>(address_length);
    message.msg_iov = parts;
    message.msg_iovlen = value.empty() ? 1 : 2;
    const ssize_t sent =
        ::sendmsg(socket.get(), &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    return sent == static_cast<ssize_t>(state.size() + value.size());
}

// The whole of `text` as a positive decimal number; 0 for anything else.
std::int64_t positive_number(const char* text) noexcept {
    if (text == nullptr) return 0;
    const std::string_view digits(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value <= 0) return 0;
    return value;
}

}  // namespace

bool ready() noexcept {
    return notify("READY=1");
}

bool stopping() noexcept {
    return notify("STOPPING=1");
}

std::chrono::microseconds watchdog_interval() noexcept {
    // NOLINTBEGIN(concurrency-mt-unsafe): the daemons never change their
    // environment.
    const char* const usec = std::getenv("WATCHDOG_USEC");
    const char* const pid = std::getenv("WATCHDOG_PID");
    // NOLINTEND(concurrency-mt-unsafe)
    // A manager that names a process names the one it watches: another
    // process (a child that inherited the variables, or a parent) is not.
    if (pid != nullptr && positive_number(pid) != ::getpid()) return {};
    return std::chrono::microseconds(positive_number(usec));
}

// The network thread pings: a manager that does not read must not hold it up.
// A ping dropped is one of two in the manager's interval.
bool watchdog() noexcept {
    return notify("WATCHDOG=1", {}, false);
}

bool status(std::string_view text) noexcept {
    if (text.find('\n') != std::string_view::npos) return false;
    return notify("STATUS=", text, false);
}

}  // namespace service_notify
