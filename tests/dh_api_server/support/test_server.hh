// A real API server for tests: a small node tree built on the framework's
// node kinds, served on an ephemeral loopback port and on a Unix socket in a
// temporary folder, plus blocking clients with deadlines (HTTP, raw bytes,
// WebSocket, SSE) for TCP and Unix sockets.
#pragma once

#include "framework/dh_api.hh"

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace dh_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Every wait in these tests ends after this long at the latest.
constexpr auto deadline = std::chrono::seconds(10);

// The owner the test nodes are bound to. slow_read() blocks until release().
class test_owner {
  public:
    void set_level(float v);
    bool reboot(bool arg) { return arg; }
    float slow_read();
    bool slow_command(bool arg);
    float quick_read() { return 7.0f; }
    // Reads hardware of its own: its nodes run in a lane of their own.
    float pin_read() { return 7.0f; }
    template <auto F>
    std::weak_ptr<const void> lane_for() const {
        if constexpr (std::is_same_v<function_tag<F>, function_tag<&test_owner::pin_read>>)
            return pins_lane_;
        else
            return {};
    }
    float failing_read(unsigned int kind);
    // How many slow_read() and slow_command() calls began.
    unsigned int slow_reads();
    unsigned int slow_commands();

    // Lets every blocked and future slow_read() return.
    void release();
    // Waits until `n` calls are blocked in slow_read().
    bool wait_blocked(unsigned int n);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    unsigned int blocked_ = 0;
    unsigned int slow_reads_ = 0;
    unsigned int slow_commands_ = 0;
    template <auto>
    struct function_tag {};

    std::shared_ptr<const int> pins_lane_ = std::make_shared<const int>(0);
};

// The node tree:
//   data/version   const_value<std::string> "1.2.3"
//   data/status    status_value<unsigned int>, starts at 0
//   config/level   config_param<float> (owner's set_level; > 100 is -22), starts at 1
//   command/reboot command<bool -> bool>
//   data/slow      volatile_value<float> blocking in the owner until released
//   data/fail/...  volatile_value<float> failing: io (-5), arg (-22), novalue (-61),
//                  runtime (std::runtime_error), other (-1)
//   data/gone      volatile_value<float> whose owner is gone (-2)
//   slow/command   command<bool -> bool> blocking in the owner until released
//   data/other     volatile_value<float> of a second owner, answers 7 at once
//   data/nan, data/inf  status_value<double> holding NaN and -infinity
struct test_tree {
    explicit test_tree(dh_db& db);

    std::shared_ptr<test_owner> owner;
    std::shared_ptr<test_owner> other_owner;
    std::shared_ptr<dh::api::status_value<unsigned int>> status;
    std::shared_ptr<dh::api::config_param<&test_owner::set_level>> level;
};

class test_server {
  public:
    // Serves the test tree from a thread until destroyed.
    explicit test_server(const dh_api_limits& limits = dh_api_limits{});
    ~test_server();

    device_handler_api& api() { return *api_; }
    test_tree& tree() { return *tree_; }
    unsigned int port() const { return api_->port(); }
    const std::string& socket_path() const { return socket_path_; }
    const std::string& folder() const { return folder_; }

    // Stops the server and waits for start() to return.
    void stop();
    // Waits (with the deadline) for start() to return on its own.
    bool wait_ended();

  private:
    std::string folder_;
    std::string socket_path_;
    std::unique_ptr<device_handler_api> api_;
    std::unique_ptr<test_tree> tree_;
    std::promise<void> ended_;
    std::thread thread_;
};

// Sets DEVICE_HANDLERS_DIR, where the servers made next put their Unix
// sockets. Only while no server runs: servers read it on other threads.
void set_handlers_dir(const std::string& dir);

// A temporary folder, removed with its contents.
class temp_folder {
  public:
    temp_folder();
    ~temp_folder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

rapidjson::Document parse_json(const std::string& text);

// Runs one asynchronous operation on `io` to completion.
template <typename Initiate>
beast::error_code run_op(net::io_context& io, Initiate&& initiate) {
    beast::error_code result = net::error::would_block;
    initiate([&result](beast::error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
}

using response = http::response<http::string_body>;

// A blocking HTTP/raw client; every read and write has the deadline.
// The members are compiled once, in the support library, for TCP and Unix
// sockets (see the explicit instantiations at the end).
template <typename Protocol>
class client {
  public:
    explicit client(const typename Protocol::endpoint& endpoint);

    bool connected() const { return !ec_; }
    const beast::error_code& error() const { return ec_; }

    response request(http::verb method, const std::string& target, const std::string& body = {},
                     bool keep_alive = true);
    response get(const std::string& target) { return request(http::verb::get, target); }
    bool send_raw(const std::string& bytes);
    std::optional<response> read_response();
    // Everything up to and including `delimiter`; nothing on error or
    // deadline.
    std::optional<std::string> read_until(const std::string& delimiter);
    // True when the server closes the connection (end of stream or reset)
    // before the deadline; bytes arriving meanwhile are dropped.
    bool wait_closed();

    beast::basic_stream<Protocol>& stream() { return stream_; }

  private:
    net::io_context io_;
    beast::basic_stream<Protocol> stream_;
    beast::flat_buffer buffer_;
    beast::error_code ec_;
};

// A blocking WebSocket client.
template <typename Protocol>
class ws_client {
  public:
    // receive_buffer: SO_RCVBUF for the socket (0: the system's), set before
    // connecting so the window stays small for a client that does not read.
    explicit ws_client(const typename Protocol::endpoint& endpoint, int receive_buffer = 0);

    bool connected() const { return !ec_; }
    const beast::error_code& error() const { return ec_; }

    bool send(const std::string& text);
    // The next message; nothing when the session ended or the deadline
    // passed (error() tells which).
    std::optional<std::string> read();
    // Sends a request and reads until its answer; events read meanwhile are
    // appended to `events` when given.
    rapidjson::Document call(const std::string& request,
                             std::vector<std::string>* events = nullptr);

    websocket::close_reason close_reason() const { return ws_.reason(); }

    // Called for every ping, pong or close frame read.
    template <typename F>
    void on_control(F f) {
        ws_.control_callback([f](websocket::frame_type kind, beast::string_view) { f(kind); });
    }

    void close();

  private:
    net::io_context io_;
    websocket::stream<beast::basic_stream<Protocol>> ws_;
    beast::flat_buffer buffer_;
    beast::error_code ec_;
};

extern template class client<net::ip::tcp>;
extern template class client<net::local::stream_protocol>;
extern template class ws_client<net::ip::tcp>;
extern template class ws_client<net::local::stream_protocol>;

inline net::ip::tcp::endpoint tcp_endpoint(unsigned int port) {
    return {net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

inline net::local::stream_protocol::endpoint unix_endpoint(const std::string& path) {
    return net::local::stream_protocol::endpoint(path);
}

// Polls `condition` until it holds or the deadline passes.
// A figure of the server's metrics page (empty when the page lacks it).
std::string metric(test_server& server, const std::string& name);

template <typename F>
bool eventually(F&& condition) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace dh_test
