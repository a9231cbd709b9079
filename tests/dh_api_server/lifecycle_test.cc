// Start and shutdown: the Unix socket's folder and file, what is refused at
// the socket path, SIGTERM, stop().
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace {

using namespace dh_test;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using dh::api::dh_error;

// lstat looks at the entry itself, so a link planted at the path is not followed. The mask drops
// the file type bits, so a folder of mode 040755 compares equal to 0755. A failed lstat is
// recorded without ending the test, and the zeroed struct then gives mode 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A dangling link counts as existing, since lstat does not follow it.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// start() on a thread of its own; the destructor stops it.
class serving {
  public:
    // An exception that leaves start() on this thread would end the whole test program, so this
    // class suits only starts that should succeed. Tests that expect a refusal call start()
    // directly and catch the error.
    explicit serving(device_handler_api& api) : api_(api) {
        thread_ = std::thread([this] { api_.start(); });
    }
    // The stop must come before the join, which waits until start() returns. It may also come
    // before the new thread has reached start(); StopBeforeStartMakesStartReturn covers that
    // order.
    ~serving() {
        api_.stop();
        thread_.join();
    }

  private:
    // Not owned: the api must be declared before the serving object, so that it is destroyed after
    // the thread is joined.
    device_handler_api& api_;
    std::thread thread_;
};

TEST(UnixSocket, FolderIsCreated0755AndSocket0660AndRemovedAtStop) {
    temp_folder tmp;
    const std::string folder = tmp.path() + "/run/handlers";
    set_handlers_dir(folder);
    // Under this mask a plain mkdir with 0755 would give 0700, and a socket meant to be 0660 would
    // come out as 0600. The mask belongs to the whole process, so it is put back once the server
    // has made its files.
    const mode_t old_mask = ::umask(077);  // the modes must not depend on it
    device_handler_api api("/tmp/device_handlers/lumo", 0, false);
    EXPECT_EQ(api.socket_path(), folder + "/lumo");
    {
        serving s(api);
        ASSERT_TRUE(api.wait_until_serving());
        ::umask(old_mask);
        EXPECT_EQ(mode_of(folder), 0755u);
        // Neither level of run/handlers existed before the start, so the parent's mode is checked
        // as well.
        EXPECT_EQ(mode_of(tmp.path() + "/run"), 0755u);
        EXPECT_EQ(mode_of(api.socket_path()), 0660u);
        client<local> c(unix_endpoint(api.socket_path()));
        EXPECT_EQ(c.get("/v1/health").body(),
                  R"({"status":"up","handler":"lumo","version":"","run":")" +
                      api.get_db().run_id() + "\"}");
    }
    // The block above has joined the serving thread, so start() has returned and this check does
    // not race with the removal.
    EXPECT_FALSE(exists(api.socket_path()));
    EXPECT_TRUE(exists(folder));
}

TEST(UnixSocket, StaleSocketIsReplaced) {
    temp_folder tmp;
    set_handlers_dir(tmp.path());
    const std::string path = tmp.path() + "/reset";
    {
        // A socket file nobody listens on, as a killed daemon leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // bind creates the socket file and closing the descriptor does not delete it, so the path
        // stays behind with no listener.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(exists(path));
    device_handler_api api("/tmp/device_handlers/reset", 0, false);
    serving s(api);
    ASSERT_TRUE(api.wait_until_serving());
    client<local> c(unix_endpoint(path));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
}

TEST(UnixSocket, PathThatIsNoSocketIsNeverRemovedOrFollowed) {
    temp_folder tmp;
    set_handlers_dir(tmp.path());
    const std::string path = tmp.path() + "/lumo";
    const std::string target = tmp.path() + "/target";
    std::ofstream(target) << "keep";

    struct refusal {
        const char* what;
        // Returns void because the ASSERT macros need that. A failed one leaves only the lambda;
        // the lstat after the call ends the test if nothing was planted.
        std::function<void()> plant;
        std::string message;
    };
    const std::vector<refusal> cases = {
        {"regular file", [&] { std::ofstream(path) << "keep"; },
         "Socket path " + path + " exists and is not a socket; refusing to start"},
        {"symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); },
         "Socket path " + path + " is a symbolic link; refusing to start"},
        {"dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent", path.c_str()), 0); },
         "Socket path " + path + " is a symbolic link; refusing to start"},
        {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         "Socket path " + path + " exists and is not a socket; refusing to start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        // A fresh capture for each case, so the single record expected below belongs to this start
        // alone.
        msg_log::capture cap;
        device_handler_api api("/tmp/device_handlers/lumo", 0, false);
        try {
            api.start();
            ADD_FAILURE() << "start() served";
        } catch (const dh_error& e) {
            EXPECT_EQ(e.message, c.message);
        }
        // After a refused start this must return false, not wait for a server that will never
        // come.
        EXPECT_FALSE(api.wait_until_serving());
        const auto records = cap.records("dh_api");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, msg_log::error);
        // The log line may carry a suffix that begins with " [", which is cut off. Without one,
        // find gives npos and substr keeps the whole message.
        EXPECT_EQ(records[0].message.substr(0, records[0].message.find(" [")),
                  "Cannot serve: " + c.message);

        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_file(target), "keep");
        // Removes a link itself and not its target, so "target" survives for the next case, and
        // the path is free for the next plant.
        std::filesystem::remove_all(path);
    }
}

// The link points at the temporary folder itself, so a start that followed it would leave its
// socket at lumo in that folder.
TEST(UnixSocket, SymbolicLinkAsFolderIsRefused) {
    temp_folder tmp;
    const std::string link = tmp.path() + "/handlers";
    ASSERT_EQ(::symlink(tmp.path().c_str(), link.c_str()), 0);
    set_handlers_dir(link);
    device_handler_api api("/tmp/device_handlers/lumo", 0, false);
    EXPECT_THROW(api.start(), dh_error);
    EXPECT_FALSE(exists(tmp.path() + "/lumo"));
}

TEST(UnixSocket, LiveSocketIsRefusedAndKeepsServing) {
    test_server first;
    device_handler_api second("/tmp/device_handlers/testd", 0, false);
    ASSERT_EQ(second.socket_path(), first.socket_path());
    try {
        second.start();
        ADD_FAILURE() << "start() served";
    } catch (const dh_error& e) {
        EXPECT_EQ(e.code, -98);
        EXPECT_EQ(e.message, "Another daemon is serving on " + first.socket_path());
    }
    // The refused start must not have removed or replaced the first server's socket file.
    client<local> c(unix_endpoint(first.socket_path()));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
}

// A port taken on either loopback address is a start failure that names the
// address and the process holding it; both loopback addresses are served.
TEST(UnixSocket, PortInUseIsRefusedAndTheSocketRemoved) {
    temp_folder tmp;
    set_handlers_dir(tmp.path());
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    // The test itself holds the port, so the error must name this very process.
    const std::string holder = " (held by process " + std::to_string(::getpid()) + " (" + comm +
                               ") of user " + std::to_string(::geteuid()) + ")";
    for (const auto* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        net::io_context io;
        // Port 0 lets the system choose a free port, and only one of the two loopback addresses is
        // taken in each round.
        tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address(address), 0));
        const unsigned int port = taken.local_endpoint().port();
        device_handler_api api("/tmp/device_handlers/lumo", port, false);
        try {
            api.start();
            ADD_FAILURE() << "start() served";
        } catch (const dh_error& e) {
            EXPECT_EQ(e.code, -98);
            // An IPv6 address is put in brackets so that the colon before the port stands apart
            // from its own.
            const std::string name = std::string(address) == "::1" ? "[::1]" : address;
            std::string expected = "Cannot listen on ";
            expected += name;
            expected += ":" + std::to_string(port) + ": Address already in use";
            expected += holder;
            EXPECT_EQ(e.message, expected);
        }
        EXPECT_FALSE(exists(api.socket_path()));
    }

    test_server server;
    client<tcp> v6(
        tcp::endpoint(net::ip::address_v6::loopback(), static_cast<unsigned short>(server.port())));
    EXPECT_EQ(v6.get("/v1/health").result_int(), 200);
}

TEST(Shutdown, SigtermEndsStartAndClosesEverySession) {
    test_server server;
    ws_client<tcp> ws(tcp_endpoint(server.port()));
    ws.call(R"({"id":1,"op":"subscribe","path":"data/status"})");
    client<local> sse(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(
        sse.send_raw("GET /v1/events?path=data/status HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // The response headers end in "\r\n\r\n", which does not contain "\n\n", so this waits for the
    // end of the first event and not just for the headers.
    ASSERT_TRUE(sse.read_until("\n\n").has_value());
    client<tcp> idle(tcp_endpoint(server.port()));
    ASSERT_EQ(idle.get("/v1/health").result_int(), 200);

    // The WebSocket client reads meanwhile, so it answers the close frame.
    auto ws_end = std::async(std::launch::async, [&] { return ws.read(); });
    // The signal goes to the test program itself, so the server must be handling it by now; by
    // default it would end the program.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_ended());

    // get() also waits until the other thread has finished with ws, so the close reason is read
    // only after it.
    EXPECT_FALSE(ws_end.get().has_value());
    EXPECT_EQ(ws.close_reason().code, websocket::close_code::going_away);
    EXPECT_TRUE(sse.wait_closed());
    EXPECT_TRUE(idle.wait_closed());
    EXPECT_FALSE(exists(server.socket_path()));
    EXPECT_EQ(server.tree().status->subscriber_count(), 0u);
    client<tcp> late(tcp_endpoint(server.port()));
    EXPECT_FALSE(late.connected());
}

// The handler hears of the stop as it begins, before the server waits for
// the device operation under way: that one is still blocked when it is told.
TEST(Shutdown, TheHandlerIsToldWhenTheStopBeginsBeforeTheLanesAreWaitedFor) {
    temp_folder tmp;
    set_handlers_dir(tmp.path());
    device_handler_api api("/tmp/device_handlers/lumo", 0, false);
    // Declared between the api and the serving object: the nodes are there before the first
    // request, and outlive the serving thread.
    test_tree tree(api.get_db());
    std::promise<void> stop_began;
    // stop() is called twice here, below and by the destructor of s. A second set_value would
    // throw, so the test relies on the handler being told once.
    api.on_stopping([&] { stop_began.set_value(); });
    auto told = stop_began.get_future();
    serving s(api);
    ASSERT_TRUE(api.wait_until_serving());
    client<local> c(unix_endpoint(api.socket_path()));
    ASSERT_TRUE(c.send_raw("GET /v1/nodes/data/slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(tree.owner->wait_blocked(1));
    api.stop();
    // Kept in a variable and checked after the release: leaving the test here would keep the read
    // blocked while the destructor of s waits for the server to end.
    const bool told_while_blocked = told.wait_for(deadline) == std::future_status::ready;
    tree.owner->release();
    EXPECT_TRUE(told_while_blocked);
}

TEST(Shutdown, StopBeforeStartMakesStartReturn) {
    temp_folder tmp;
    set_handlers_dir(tmp.path());
    device_handler_api api("/tmp/device_handlers/lumo", 0, false);
    api.stop();
    // Runs on the test's own thread, so a forgotten stop would hang the test here.
    api.start();
    EXPECT_FALSE(api.wait_until_serving());
    EXPECT_FALSE(exists(api.socket_path()));
}

TEST(Shutdown, StartServesAgainAfterStop) {
    temp_folder tmp;
    set_handlers_dir(tmp.path());
    device_handler_api api("/tmp/device_handlers/lumo", 0, false);
    {
        serving s(api);
        ASSERT_TRUE(api.wait_until_serving());
    }
    EXPECT_FALSE(exists(api.socket_path()));
    // The earlier stop must hold only for the run it ended, unlike one that comes before any
    // start.
    serving again(api);
    EXPECT_TRUE(eventually([&] {
        // Each try makes a new client, since one that came too early stays unconnected; the health
        // request is sent only over a live connection.
        client<local> c(unix_endpoint(api.socket_path()));
        return c.connected() && c.get("/v1/health").result_int() == 200;
    }));
}

}  // namespace
