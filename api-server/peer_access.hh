// Who may change the board: reading is open to every local client; writing a
// configuration parameter and running a command need the daemon's own user,
// root, or a member of the group that owns the Unix socket, over either
// socket.
//
// Over the Unix socket the kernel hands over the client's credentials with
// the connection. Over loopback TCP the kernel's socket diagnostics answer
// which user owns the client's end of the connection; a client whose owner
// cannot be found is treated as unprivileged. Group membership of a TCP
// client is read from the group database (as `id USER` shows it); a Unix
// client's supplementary groups come from the socket.
//
// Threading: access_policy is thread-safe; a peer_identity belongs to one
// connection and is used on its session's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dh_api_server {

struct peer_identity {
    enum class source {
        in_process,   // a stream inside the process (tests, fuzzing): trusted
        unix_socket,  // credentials read at accept
        tcp,          // the two ends, to ask the kernel on the first write
    };
    source from = source::in_process;
    // Unix socket: the client's user, group and supplementary groups.
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool credentials_known = false;
    // TCP: the client's end and ours.
    boost::asio::ip::tcp::endpoint client;
    boost::asio::ip::tcp::endpoint server;
    // Decided on the connection's first write, then kept.
    std::optional<bool> may_write;
};

// What accept learns of a Unix-socket client (its descriptor) and of a TCP
// client (the connection's ends). Never throws but for std::bad_alloc.
peer_identity unix_socket_peer(int fd);
peer_identity tcp_peer(const boost::asio::ip::tcp::endpoint& client,
                       const boost::asio::ip::tcp::endpoint& server);

// The user that owns the TCP socket at `client` connected to `server`, from
// the kernel's socket diagnostics; nothing when it cannot be found (the
// socket has gone or was closed by its client, or the diagnostics are not
// available). Bounded wait.
std::optional<uid_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& client,
                                      const boost::asio::ip::tcp::endpoint& server);

class access_policy {
  public:
    // tcp_writes_any: every TCP client may write (the behaviour before the
    // rule; an operator's choice).
    explicit access_policy(bool tcp_writes_any = false);

    // The group that owns the Unix socket, once it is made.
    void set_socket_group(gid_t group);

    // Whether the connection's client may write; decided once per
    // connection.
    bool may_write(peer_identity& peer);

    // The message of a refused write (403 -13).
    std::string refusal() const;

  private:
    bool privileged(uid_t uid, std::optional<gid_t> gid, const std::vector<gid_t>& groups) const;
    // Whether the group database lists `uid` in `group` (primary or
    // supplementary); remembered for a minute, for a bounded number of users.
    bool member_by_database(uid_t uid, gid_t group);

    const bool tcp_writes_any_;
    const uid_t own_uid_;
    mutable std::mutex mutex_;
    std::optional<gid_t> socket_group_;
    struct membership {
        bool member = false;
        std::chrono::steady_clock::time_point checked;
    };
    std::map<uid_t, membership> members_;
    bool diagnostics_failure_logged_ = false;
};

}  // namespace dh_api_server
