// The service manager's watchdog: the network thread pings it while it
// serves, and stops pinging while a handler holds it up.
#include "tests/dh_api_server/support/test_server.hh"
#include "tests/support/notify_listener.hh"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace dh_test;
using namespace std::chrono_literals;
using test_support::notify_listener;

// What the service manager puts in the environment of a unit's main
// process: NOTIFY_SOCKET and, with a watchdog, WATCHDOG_USEC and
// WATCHDOG_PID. Removed again when the object goes. Made only while no
// server runs: servers read the environment on their threads.
class manager_environment {
  public:
    manager_environment(const notify_listener& manager, std::optional<std::string> usec,
                        std::optional<std::string> pid) {
        // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs yet.
        ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
        if (usec) ::setenv("WATCHDOG_USEC", usec->c_str(), 1);
        if (pid) ::setenv("WATCHDOG_PID", pid->c_str(), 1);
        // NOLINTEND(concurrency-mt-unsafe)
    }
    ~manager_environment() {
        // NOLINTBEGIN(concurrency-mt-unsafe): the servers have ended.
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        // NOLINTEND(concurrency-mt-unsafe)
    }
    manager_environment(const manager_environment&) = delete;
    manager_environment& operator=(const manager_environment&) = delete;
};

// A node answered on the network thread (it reaches no owner) whose reads
// block until released: a handler that holds the network thread up.
class blocking_node : public dh_db_leaf_node {
  public:
    using dh_db_leaf_node::dh_db_leaf_node;

    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        dh_json_value name(path.c_str(), alloc);
        out.AddMember(name, dh_json_value(1), alloc);
    }
    bool accesses_owner() override { return false; }

    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// WATCHDOG_USEC of these tests, and the pings' period: half of it.
constexpr auto interval = 200ms;
constexpr auto period = interval / 2;

TEST(Watchdog, PingsWhileServingStopWhileTheNetworkThreadIsHeldUp) {
    notify_listener manager;
    const manager_environment env(manager,
                                  std::to_string(std::chrono::microseconds(interval).count()),
                                  std::to_string(::getpid()));
    test_server server;
    const auto node = std::make_shared<blocking_node>("hold");
    server.api().get_db().add_node("test", node);
    // When an assertion ends the test: the node released and the manager's
    // socket closed (its queue full would hold up the server's last notice)
    // before the server stops.
    struct at_end {
        blocking_node& node;
        notify_listener& manager;
        ~at_end() {
            node.release();
            manager.close();
        }
    } const end{*node, manager};

    ASSERT_EQ(manager.next(deadline), "READY=1");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.next(deadline), "WATCHDOG=1") << i;

    client<net::ip::tcp> held(tcp_endpoint(server.port()));
    ASSERT_TRUE(held.send_raw("GET /v1/nodes/test/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(node->wait_entered());
    // The pings sent before the hold-up are all waiting by now.
    while (!manager.next(0ms).empty()) {
    }
    EXPECT_EQ(manager.next(5 * period), "") << "a ping while the network thread is held up";

    node->release();
    EXPECT_EQ(manager.next(deadline), "WATCHDOG=1") << "pings resume";
    const auto answer = held.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result(), http::status::ok);

    // Stopping: STOPPING=1 after the last ping, and nothing more. Read while
    // it stops: the notices that wait fill the socket's short queue.
    auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
    std::string notice;
    while ((notice = manager.next(deadline)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(notice, "STOPPING=1");
    stopped.get();
    EXPECT_EQ(manager.next(0ms), "") << "no ping once stopping";
}

// No watchdog for this process: nothing but READY=1 and STOPPING=1, however
// long it serves. The first ping would come as soon as the network thread
// runs, before it answers the request.
TEST(Watchdog, NoPingsWhenTheWatchdogIsNotForThisProcess) {
    struct setting {
        const char* what;
        std::optional<std::string> usec;
        std::optional<std::string> pid;
    };
    const setting settings[] = {
        {"no WATCHDOG_USEC", std::nullopt, std::nullopt},
        {"WATCHDOG_PID of another process", "200000", std::to_string(::getppid())},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.what);
        notify_listener manager;
        const manager_environment env(manager, s.usec, s.pid);
        test_server server;
        ASSERT_EQ(manager.next(deadline), "READY=1");
        client<net::ip::tcp> c(tcp_endpoint(server.port()));
        EXPECT_EQ(c.get("/v1/nodes/data/version").result(), http::status::ok);
        server.stop();
        EXPECT_EQ(manager.next(0ms), "STOPPING=1");
        EXPECT_EQ(manager.next(0ms), "");
    }
}

}  // namespace
