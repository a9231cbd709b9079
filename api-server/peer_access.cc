#include "api-server/peer_access.hh"

#include "api-server/port_holder.hh"

#include "common/unique_fd.hh"
#include "platform/msg_log/msg_log.hh"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace dh_api_server {

namespace {

// Users whose group membership is remembered, and for how long.
constexpr std::size_t max_remembered_users = 64;
constexpr auto membership_lifetime = std::chrono::minutes(1);
// The most groups read for one user.
constexpr int max_groups = 1024;

void copy_address(const boost::asio::ip::address& address, std::array<__be32, 4>& out) {
    out = {};
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
}

}  // namespace

peer_identity unix_socket_peer(int fd) {
    peer_identity peer;
    peer.from = peer_identity::source::unix_socket;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        peer.credentials_known = true;
        std::vector<gid_t> groups(64);
        for (int attempt = 0; attempt < 2; ++attempt) {
            socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
                groups.resize(bytes / sizeof(gid_t));
                peer.groups = std::move(groups);
                break;
            }
            // ERANGE: `bytes` says how much room the list needs.
            if (errno != ERANGE || bytes / sizeof(gid_t) > static_cast<std::size_t>(max_groups))
                break;
            groups.resize(bytes / sizeof(gid_t));
        }
    }
    return peer;
}

peer_identity tcp_peer(const boost::asio::ip::tcp::endpoint& client,
                       const boost::asio::ip::tcp::endpoint& server) {
    peer_identity peer;
    peer.from = peer_identity::source::tcp;
    peer.client = client;
    peer.server = server;
    return peer;
}

std::optional<uid_t> tcp_socket_owner(const boost::asio::ip::tcp::endpoint& client,
                                      const boost::asio::ip::tcp::endpoint& server) {
    const dh::unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    // Without socket diagnostics (a kernel built without them, or an
    // emulator that does not pass them on), the text table says the same.
    if (!fd) return tcp_socket_owner_from_table(client, server);
    // The kernel answers at once; the wait is bounded all the same.
    timeval timeout{0, 200000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The client's socket: its own end is the source.
    message.request.id.idiag_sport = htons(client.port());
    message.request.id.idiag_dport = htons(server.port());
    std::array<__be32, 4> address{};
    copy_address(client.address(), address);
    std::memcpy(message.request.id.idiag_src, address.data(), sizeof message.request.id.idiag_src);
    copy_address(server.address(), address);
    std::memcpy(message.request.id.idiag_dst, address.data(), sizeof message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    std::array<char, 8192> answer{};
    const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), 0);
    if (n <= 0) return std::nullopt;
    // Netlink messages, each aligned to 4 bytes (read by copy: the buffer
    // gives no alignment guarantee for what follows the first).
    const auto aligned = [](std::size_t length) { return (length + 3) & ~std::size_t{3}; };
    const std::size_t header_length = aligned(sizeof(nlmsghdr));
    const auto received = static_cast<std::size_t>(n);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
        nlmsghdr header{};
        std::memcpy(&header, answer.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > received) break;
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE)
            return std::nullopt;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header.nlmsg_len >= header_length + sizeof(inet_diag_msg)) {
            inet_diag_msg found{};
            std::memcpy(&found, answer.data() + offset + header_length, sizeof found);
            // A socket that no process holds any more (its client closed it:
            // FIN-WAIT, TIME-WAIT) has no owner to go by; the kernel says
            // uid 0 for one in TIME-WAIT.
            if (found.idiag_inode == 0) return std::nullopt;
            return found.idiag_uid;
        }
        offset += aligned(header.nlmsg_len);
    }
    return std::nullopt;
}

access_policy::access_policy(bool tcp_writes_any)
    : tcp_writes_any_(tcp_writes_any), own_uid_(::geteuid()) {}

void access_policy::set_socket_group(gid_t group) {
    std::lock_guard lock(mutex_);
    socket_group_ = group;
}

std::string access_policy::refusal() const {
    return "Writing needs the daemon's user, root or membership of the group that owns the "
           "Unix socket";
}

bool access_policy::privileged(uid_t uid, std::optional<gid_t> gid,
                               const std::vector<gid_t>& groups) const {
    if (uid == 0 || uid == own_uid_) return true;
    std::lock_guard lock(mutex_);
    if (!socket_group_) return false;
    return (gid && *gid == *socket_group_) ||
           std::find(groups.begin(), groups.end(), *socket_group_) != groups.end();
}

bool access_policy::member_by_database(uid_t uid, gid_t group) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (auto it = members_.find(uid);
            it != members_.end() && now - it->second.checked < membership_lifetime)
            return it->second.member;
    }
    bool member = false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0 &&
            count <= max_groups) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
        }
        groups.resize(static_cast<std::size_t>(std::min(count, static_cast<int>(groups.size()))));
        member = found->pw_gid == group ||
                 std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    std::lock_guard lock(mutex_);
    if (members_.size() >= max_remembered_users) members_.clear();
    members_[uid] = {member, now};
    return member;
}

bool access_policy::may_write(peer_identity& peer) {
    if (peer.may_write) return *peer.may_write;
    bool allowed = false;
    switch (peer.from) {
        case peer_identity::source::in_process:
            allowed = true;
            break;
        case peer_identity::source::unix_socket:
            allowed = peer.credentials_known && privileged(peer.uid, peer.gid, peer.groups);
            break;
        case peer_identity::source::tcp: {
            if (tcp_writes_any_) {
                allowed = true;
                break;
            }
            const auto owner = tcp_socket_owner(peer.client, peer.server);
            if (!owner) {
                std::lock_guard lock(mutex_);
                if (!diagnostics_failure_logged_) {
                    diagnostics_failure_logged_ = true;
                    MSG_LOG(msg_log::warning, "dh_api")
                        << "The owner of a TCP client's socket could not be found; such clients "
                           "may read but not write"
                        << msg_log::getCodeTrace(__FILE__, __LINE__);
                }
                break;
            }
            peer.uid = *owner;
            if (privileged(*owner, std::nullopt, {})) {
                allowed = true;
                break;
            }
            std::optional<gid_t> group;
            {
                std::lock_guard lock(mutex_);
                group = socket_group_;
            }
            allowed = group && member_by_database(*owner, *group);
            break;
        }
    }
    peer.may_write = allowed;
    return allowed;
}

}  // namespace dh_api_server
