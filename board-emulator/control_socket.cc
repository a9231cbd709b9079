#include "board-emulator/control_socket.hh"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace board_emulator {

namespace {

constexpr std::size_t max_clients = 16;
constexpr std::size_t max_line = 4096;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::invalid_argument("control socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

std::system_error failure(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// True when something accepts connections on the socket at `path`.
bool socket_answers(const sockaddr_un& addr) {
    const dh::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

control_socket::control_socket(std::string path) : path_(std::move(path)) {
    const sockaddr_un addr = address_of(path_);
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder)) {
        if (::mkdir(folder.c_str(), 0700) != 0) throw failure("cannot create " + folder.string());
        created_folder_ = true;
    }
    try {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                throw std::runtime_error(path_ + " exists and is not a socket; not replacing it");
            if (socket_answers(addr))
                throw std::runtime_error("another board emulator answers on " + path_);
            ::unlink(path_.c_str());
        }
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!listener_) throw failure("socket");
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw failure("cannot bind " + path_);
        if (::listen(listener_.get(), 8) != 0) throw failure("listen on " + path_);
    } catch (...) {
        listener_.reset();
        if (created_folder_) ::rmdir(folder.c_str());
        throw;
    }
}

control_socket::~control_socket() {
    clients_.clear();
    listener_.reset();
    ::unlink(path_.c_str());
    if (created_folder_) ::rmdir(std::filesystem::path(path_).parent_path().c_str());
}

std::vector<pollfd> control_socket::poll_fds() const {
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
    for (const auto& c : clients_) fds.push_back({c.fd.get(), POLLIN, 0});
    return fds;
}

void control_socket::drop(std::size_t index) {
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool control_socket::answer_lines(client& c, const handler& answer, bool& quit) {
    for (auto end = c.pending.find('\n'); !c.waiting && end != std::string::npos;
         end = c.pending.find('\n')) {
        std::string line = c.pending.substr(0, end);
        c.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto reply = answer(line, quit, c.id);
        if (!reply) {
            c.waiting = true;
            break;
        }
        if (reply->empty()) continue;
        const std::string out = *reply + "\n";
        // Answers are short; a client that does not read them is dropped
        // rather than allowed to stall the emulator.
        if (::send(c.fd.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(out.size()))
            return false;
    }
    return c.pending.size() <= max_line;
}

bool control_socket::handle(const std::vector<pollfd>& fds, const handler& answer) {
    bool quit = false;
    // Clients first, from the back, so that dropping one keeps the indexes
    // of those not yet visited; fds[i + 1] belongs to clients_[i]. A client
    // that had to wait for an answer may have lines left without anything
    // new to read.
    for (std::size_t i = clients_.size(); i-- > 0;) {
        if (i + 1 < fds.size() && fds[i + 1].revents != 0) {
            char buffer[1024];
            const ssize_t n = ::recv(clients_[i].fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(i);
                continue;
            }
            if (n > 0) clients_[i].pending.append(buffer, static_cast<std::size_t>(n));
        }
        if (!answer_lines(clients_[i], answer, quit)) drop(i);
    }
    if (!fds.empty() && fds[0].revents != 0) {
        for (;;) {
            dh::unique_fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) break;
            if (clients_.size() >= max_clients) continue;  // closed here
            clients_.push_back({std::move(fd), {}, next_id_++, false});
        }
    }
    return quit;
}

void control_socket::reply(std::uint64_t client_id, const std::string& answer) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].id != client_id) continue;
        clients_[i].waiting = false;
        const std::string out = answer + "\n";
        if (::send(clients_[i].fd.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(out.size()))
            drop(i);
        return;
    }
}

}  // namespace board_emulator
