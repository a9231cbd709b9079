#include "api-server/port_holder.hh"

#include "common/bounded_lines.hh"

#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace dh_api_server {

namespace {

// Process descriptors looked at before giving up on naming the process.
constexpr std::size_t max_descriptors_scanned = 200000;

struct table_entry {
    std::string local;  // "0100007F:2328": address and port in hexadecimal
    std::string remote;
    std::string state;  // "0A": listening
    std::string uid;
    std::string inode;
};

// Calls on_entry(entry) for each socket of the table until it returns true.
template <typename OnEntry>
void for_each_entry(bool v6, OnEntry&& on_entry) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) return;
    bool done = false;
    bounded_lines::for_each_line(in, [&](const std::string& line, bool) {
        if (done) return;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        table_entry e;
        std::string sl, queues, timer, retransmits, timeout;
        if (fields >> sl >> e.local >> e.remote >> e.state >> queues >> timer >> retransmits >>
            e.uid >> timeout >> e.inode)
            done = on_entry(e);
    });
}

// An endpoint as the table writes it: each 32-bit word of the address as the
// machine reads it from memory, then the port.
std::string table_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::string out;
    const auto add_words = [&out](const unsigned char* bytes, std::size_t size) {
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + i, 4);
            std::array<char, 9> text{};
            static_cast<void>(std::snprintf(text.data(), text.size(), "%08X", word));
            out += text.data();
        }
    };
    if (endpoint.address().is_v4()) {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        add_words(bytes.data(), bytes.size());
    } else {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        add_words(bytes.data(), bytes.size());
    }
    std::array<char, 6> port{};
    static_cast<void>(std::snprintf(port.data(), port.size(), "%04X", endpoint.port()));
    out += ':';
    out += port.data();
    return out;
}

std::optional<uid_t> parse_uid(const std::string& text) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<uid_t>(value);
}

// A listening socket on `port` (any address: one on the wildcard address
// holds the loopback's port too).
std::optional<table_entry> find_listener(bool v6, unsigned short port) {
    std::array<char, 8> wanted{};
    static_cast<void>(std::snprintf(wanted.data(), wanted.size(), ":%04X", port));
    std::optional<table_entry> found;
    for_each_entry(v6, [&](const table_entry& e) {
        const auto colon = e.local.rfind(':');
        if (e.state != "0A" || colon == std::string::npos || e.local.substr(colon) != wanted.data())
            return false;
        found = e;
        return true;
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
    const auto socket = find_listener(address.is_v6(), port);
    if (!socket) return {};
    if (const auto process = find_process(socket->inode))
        return " (held by process " + *process + " of user " + socket->uid + ")";
    return " (held by a socket of user " + socket->uid + ")";
}

std::optional<uid_t> tcp_socket_owner_from_table(const boost::asio::ip::tcp::endpoint& local,
                                                 const boost::asio::ip::tcp::endpoint& remote) {
    const std::string wanted_local = table_address(local);
    const std::string wanted_remote = table_address(remote);
    std::optional<uid_t> owner;
    for_each_entry(local.address().is_v6(), [&](const table_entry& e) {
        if (e.local != wanted_local || e.remote != wanted_remote) return false;
        // Inode 0: no process holds the socket any more (see
        // tcp_socket_owner).
        if (e.inode != "0") owner = parse_uid(e.uid);
        return true;
    });
    return owner;
}

}  // namespace dh_api_server
