// A daemon started by the service manager (Type=notify): it sends READY=1 to
// NOTIFY_SOCKET once it answers on its port and its socket, WATCHDOG=1 while
// it serves under a watchdog, and STOPPING=1 when SIGTERM makes it stop.
#include "tests/support/child_process.hh"
#include "tests/support/notify_listener.hh"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::curl;
using test_support::notify_listener;

TEST(ServiceNotify, ReadyOnceServingAndStoppingOnSigterm) {
    notify_listener manager;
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

TEST(ServiceNotify, WatchdogPingsWhileServing) {
    notify_listener manager;
    test_support::socket_dir dir;
    child_process daemon({LUMO_DEVICE_HANDLER_BIN, "-m", "dummy", "-p", "0"},
                         {dir.env(), manager.env(), "WATCHDOG_USEC=200000"});

    ASSERT_EQ(manager.next(60s), "READY=1") << daemon.err();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.next(10s), "WATCHDOG=1") << i;

    daemon.send_signal(SIGTERM);
    std::string notice;
    while ((notice = manager.next(30s)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(notice, "STOPPING=1");
    const auto status = daemon.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(manager.next(0ms), "") << "no ping once stopping";
}

}  // namespace
