// The API server behind device_handler_api: listeners on 127.0.0.1:port,
// [::1]:port and on the Unix socket, the network threads, the devices' lanes and shutdown.
//
// Lifetime: one per device_handler_api. run() serves on the calling thread
// plus (io_threads - 1) threads of its own and returns after shutdown; it may
// be called again afterwards; when it returns, the operation running in each
// lane has ended and the waiting ones are dropped. Threading: stop(), port() and
// wait_until_serving() are callable from any thread.
//
// Under a service manager's watchdog (service_notify::watchdog_interval())
// the network thread pings it every half interval while serving, from a
// timer on the io_context: a handler that holds the network thread up stops
// the pings (with more than one network thread, all of them must be held).
#pragma once

#include "api-server/server_context.hh"
#include "api-server/unix_socket.hh"
#include "platform/dh_api/device_handler_api.hh"
#include "platform/dh_api/dh_db.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dh_api_server {

template <class Protocol>
class listener;

class api_server {
  public:
    api_server(dh_db& db, std::string handler_name, std::string socket_path, unsigned int port,
               bool log_requests, const dh_api_limits& limits);
    ~api_server();
    api_server(const api_server&) = delete;
    api_server& operator=(const api_server&) = delete;

    void run();
    void stop();
    // Called once, on the network thread, when the stop begins (a signal or
    // stop()), before the operations under way in the lanes are waited for.
    // Set before run().
    void on_stopping(std::function<void()> f) { on_stopping_ = std::move(f); }
    unsigned int port() const noexcept { return port_.load(); }
    // The metrics listener's port; 0 without one.
    unsigned int metrics_port() const noexcept { return metrics_port_.load(); }
    bool wait_until_serving();
    server_context& context() noexcept { return ctx_; }

  private:
    enum class state { idle, starting, serving, ended };

    void open_listeners();
    void begin_shutdown();
    void run_io() noexcept;
    // Arms the sampler's next round, one interval on.
    void schedule_sample_round();
    // Waits for the watchdog timer's deadline, pings, and arms the next one,
    // one period on.
    void schedule_watchdog_ping();
    void set_state(state s);

    const std::string socket_path_;
    std::atomic<unsigned int> port_;

    // Declaration order is destruction order in reverse: the io_context
    // goes first (its handlers hold sessions), then the context every
    // session refers to (its lanes' threads are joined first thing).
    server_context ctx_;
    boost::asio::io_context io_;

    std::optional<boost::asio::signal_set> signals_;
    std::optional<boost::asio::steady_timer> sample_timer_;
    std::optional<boost::asio::steady_timer> watchdog_timer_;
    std::chrono::steady_clock::duration watchdog_period_{};
    std::shared_ptr<listener<boost::asio::ip::tcp>> tcp_;   // 127.0.0.1
    std::shared_ptr<listener<boost::asio::ip::tcp>> tcp6_;  // [::1]
    std::shared_ptr<listener<boost::asio::local::stream_protocol>> unix_;
    std::shared_ptr<listener<boost::asio::ip::tcp>> metrics_;  // /metrics alone, if asked for
    std::atomic<unsigned int> metrics_port_{0};
    std::optional<socket_file_id> socket_id_;
    std::atomic<bool> shutting_down_{false};
    std::function<void()> on_stopping_;

    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    state state_ = state::idle;
    bool stop_requested_ = false;
};

}  // namespace dh_api_server
