// Where service_notify sends its notices: the socket NOTIFY_SOCKET names, as
// a path or as an abstract name after "@"; nowhere for anything else. What
// they say, and when the watchdog is this process's.
#include "platform/service_notify/service_notify.hh"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// A datagram socket bound to `name` in the notation of NOTIFY_SOCKET.
class listener {
  public:
    explicit listener(const std::string& name)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
        if (name[0] == '@') address.sun_path[0] = '\0';
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("bind " + name);
    }
    ~listener() { ::close(fd_); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // The datagram waiting, or "" when there is none.
    std::string received() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return {};
        char buf[64];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int fd_;
};

class NotifySocket : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/dh_notify_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // The test changes the environment while no other thread runs.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::unsetenv("NOTIFY_SOCKET");
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::unsetenv("WATCHDOG_USEC");
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::unsetenv("WATCHDOG_PID");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(NotifySocket, PathsAndAbstractNamesGetTheNotices) {
    const std::string names[] = {dir_ + "/notify", "@dh_notify_test_" + std::to_string(::getpid())};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const listener manager(name);
        // The test changes the environment while no other thread runs.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(service_notify::ready());
        EXPECT_EQ(manager.received(), "READY=1");
        EXPECT_TRUE(service_notify::stopping());
        EXPECT_EQ(manager.received(), "STOPPING=1");
        EXPECT_TRUE(service_notify::watchdog());
        EXPECT_EQ(manager.received(), "WATCHDOG=1");
    }
}

TEST_F(NotifySocket, StatusIsOneLine) {
    const listener manager(dir_ + "/notify");
    // The test changes the environment while no other thread runs.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1);
    EXPECT_TRUE(service_notify::status("Serving on port 9500"));
    EXPECT_EQ(manager.received(), "STATUS=Serving on port 9500");
    EXPECT_TRUE(service_notify::status(""));
    EXPECT_EQ(manager.received(), "STATUS=");
    // A second line would be an assignment of its own.
    EXPECT_FALSE(service_notify::status("Serving\nREADY=1"));
    EXPECT_EQ(manager.received(), "");
}

// A manager that does not read fills its socket's queue; a ping or status then
// is dropped instead of holding up the caller (the network thread).
TEST_F(NotifySocket, PingsDoNotWaitForRoom) {
    const listener manager(dir_ + "/notify");
    // The test changes the environment while no other thread runs.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1);
    int sent = 0;
    while (service_notify::watchdog()) ASSERT_LT(++sent, 100000) << "the queue never filled";
    EXPECT_GT(sent, 0);
    EXPECT_FALSE(service_notify::status("full"));
    EXPECT_EQ(manager.received(), "WATCHDOG=1");
}

// WATCHDOG_USEC counts when it is a positive number of microseconds and
// WATCHDOG_PID, if set, names this process.
TEST_F(NotifySocket, WatchdogIntervalIsThisProcesssOnly) {
    struct setting {
        const char* usec;
        std::string pid;  // "" for unset
        long long expected;
    };
    const std::string own = std::to_string(::getpid());
    const setting settings[] = {
        {nullptr, "", 0},
        {"30000000", "", 30000000},
        {"200000", own, 200000},
        {"200000", std::to_string(::getppid()), 0},
        {"200000", "x" + own, 0},
        {"200000", own + "0", 0},
        {"0", "", 0},
        {"-200000", "", 0},
        {"200000us", "", 0},
        {" 200000", "", 0},
        {"", "", 0},
        {"99999999999999999999", "", 0},  // more than the clock can count
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(std::string(s.usec == nullptr ? "(unset)" : s.usec) + " pid " + s.pid);
        // The test changes the environment while no other thread runs.
        // NOLINTBEGIN(concurrency-mt-unsafe)
        if (s.usec == nullptr)
            ::unsetenv("WATCHDOG_USEC");
        else
            ::setenv("WATCHDOG_USEC", s.usec, 1);
        if (s.pid.empty())
            ::unsetenv("WATCHDOG_PID");
        else
            ::setenv("WATCHDOG_PID", s.pid.c_str(), 1);
        // NOLINTEND(concurrency-mt-unsafe)
        EXPECT_EQ(service_notify::watchdog_interval().count(), s.expected);
    }
}

TEST_F(NotifySocket, NothingIsSentWithoutAUsableName) {
    const listener manager(dir_ + "/notify");
    const std::string names[] = {
        "",
        "notify",                                               // relative
        "@",                                                    // no name after the "@"
        dir_ + "/absent",                                       // nobody listens there
        "/" + std::string(sizeof(sockaddr_un::sun_path), 'x'),  // longer than an address holds
        "vsock:2:1234",                                         // another socket family
    };
    EXPECT_FALSE(service_notify::ready()) << "NOTIFY_SOCKET unset";
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The test changes the environment while no other thread runs.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_FALSE(service_notify::ready());
    }
    EXPECT_EQ(manager.received(), "");
}

}  // namespace
