// A daemon started by the service manager (Type=notify): it sends READY=1 to
// NOTIFY_SOCKET once it answers on its port and its socket, and STOPPING=1
// when SIGTERM makes it stop.
#include "tests/support/child_process.hh"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::curl;

// The service manager's end: a datagram socket in a folder of its own.
class notify_socket {
  public:
    notify_socket() {
        char dir[] = "/tmp/dh_notify_XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("notify socket");
    }
    ~notify_socket() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // The next notice, or "" when none came within `timeout`.
    std::string next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
        char buf[512];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceNotify, ReadyOnceServingAndStoppingOnSigterm) {
    notify_socket manager;
    test_support::socket_dir dir;
    child_process daemon({LUMO_DEVICE_HANDLER_BIN, "-m", "dummy", "-p", "0"},
                         {dir.env(), manager.env()});

    // Generous: under emulation a start takes seconds.
    ASSERT_EQ(manager.next(60s), "READY=1") << daemon.err();
    // The serving line, written before the notice, names the port the system
    // chose; its bytes may reach the test after the notice does.
    unsigned int port = 0;
    ASSERT_TRUE(test_support::eventually([&] {
        port = test_support::serving_port(daemon.err());
        return port != 0;
    })) << daemon.err();
    // Ready means answering, on the port and on the socket, without waiting.
    const std::string health = R"({"status":"up","handler":"lumo")";
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/health"}).rfind(health, 0),
              0u);
    EXPECT_EQ(
        curl({"--unix-socket", dir.path + "/lumo", "http://localhost/v1/health"}).rfind(health, 0),
        0u);

    daemon.send_signal(SIGTERM);
    EXPECT_EQ(manager.next(30s), "STOPPING=1");
    const auto status = daemon.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(manager.next(0ms), "") << "no further notice";
}

}  // namespace
