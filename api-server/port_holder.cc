#include "api-server/port_holder.hh"

#include "common/bounded_lines.hh"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace dh_api_server {

namespace {

// Process descriptors looked at before giving up on naming the process.
constexpr std::size_t max_descriptors_scanned = 200000;

struct listening_socket {
    std::string uid;
    std::string inode;
};

// A listening socket on `port` in /proc/net/tcp or tcp6 (any address: one on
// the wildcard address holds the loopback's port too).
std::optional<listening_socket> find_listener(const std::string& table, unsigned short port) {
    std::ifstream in(table);
    if (!in) return std::nullopt;
    std::array<char, 8> wanted{};
    static_cast<void>(std::snprintf(wanted.data(), wanted.size(), ":%04X", port));
    std::optional<listening_socket> found;
    bounded_lines::for_each_line(in, [&](const std::string& line, bool) {
        if (found) return;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            return;
        const auto colon = local.rfind(':');
        if (state == "0A" && colon != std::string::npos && local.substr(colon) == wanted.data())
            found = listening_socket{uid, inode};
    });
    return found;
}

// The process with a descriptor of socket `inode`, as "PID (NAME)".
std::optional<std::string> find_process(const std::string& inode) {
    namespace fs = std::filesystem;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    std::size_t scanned = 0;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid.front()))) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
             fd.increment(fd_ec)) {
            if (++scanned > max_descriptors_scanned) return std::nullopt;
            std::error_code link_ec;
            if (fs::read_symlink(fd->path(), link_ec).string() != target) continue;
            std::string name;
            std::ifstream comm(proc->path() / "comm");
            std::getline(comm, name);
            std::string process = pid;
            process += " (";
            process += name;
            process += ')';
            return process;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string port_holder(const boost::asio::ip::address& address, unsigned short port) {
    const auto socket = find_listener(address.is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp", port);
    if (!socket) return {};
    if (const auto process = find_process(socket->inode))
        return " (held by process " + *process + " of user " + socket->uid + ")";
    return " (held by a socket of user " + socket->uid + ")";
}

}  // namespace dh_api_server
