#include "platform/service_notify/service_notify.hh"

#include "common/unique_fd.hh"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace service_notify {

namespace {

// The notification protocol of the service manager: one datagram holding the
// state text, sent to the AF_UNIX socket that NOTIFY_SOCKET names, either a
// path ("/run/...") or an abstract name ("@..."). Written here rather than
// taken from the service manager's client library, which with its own
// dependencies added about 1 MB to each daemon's resident memory for these
// two datagrams.
bool notify(std::string_view state) noexcept {
    // Read afresh for each notice: both notices of a run go to the same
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
    const ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address),
                                  static_cast<socklen_t>(address_length));
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace

bool ready() noexcept {
    return notify("READY=1");
}

bool stopping() noexcept {
    return notify("STOPPING=1");
}

}  // namespace service_notify
