// The service manager's end of the notify socket for tests: a datagram
// socket bound in a temporary folder of its own, removed with it.
#pragma once

#include "common/unique_fd.hh"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class notify_listener {
  public:
    notify_listener() {
        std::string dir = (std::filesystem::temp_directory_path() / "dh_notify_XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/notify";
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path || !fd_) fail();
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail();
    }
    ~notify_listener() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    notify_listener(const notify_listener&) = delete;
    notify_listener& operator=(const notify_listener&) = delete;

    const std::string& path() const { return path_; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // Closes the socket: a sender waiting for room in its queue gives up.
    void close() { fd_.reset(); }

    // The next notice, or "" when none came within `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
        char buf[512];
        const auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    [[noreturn]] void fail() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("notify socket " + path_);
    }

    std::string dir_;
    std::string path_;
    dh::unique_fd fd_;
};

}  // namespace test_support
