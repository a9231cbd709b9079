/*
 * Forwards the public calls to one impl object, which owns the node database and the server
 * working on it. The constructor picks the Unix socket path, builds the database and then the
 * server around both. on_stopping() has to be set before start(), which lends the calling thread
 * to the server and returns after shutdown; stop() may come from any thread.
 */
#include "platform/dh_api/device_handler_api.hh"

#include "api-server/api_server.hh"

#include <cstdlib>

namespace {

// "/opt/x/lamp" gives "lamp"; a path without a slash is returned whole.
std::string file_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct device_handler_api::impl {
    impl(const std::string& handler_path, unsigned int port, bool log_requests,
         const dh_api_limits& limits)
        : socket_path(socket_path_for(handler_path)),
          server(db, file_name(handler_path), socket_path, port, log_requests, limits) {}

    // With DEVICE_HANDLERS_DIR set to /tmp/dh, "/opt/x/lamp" becomes "/tmp/dh/lamp". An unset or
    // empty variable leaves the path as it was given.
    static std::string socket_path_for(const std::string& handler_path) {
        // The daemons never change their environment.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (const char* dir = std::getenv("DEVICE_HANDLERS_DIR"); dir != nullptr && *dir != '\0')
            return std::string(dir) + "/" + file_name(handler_path);
        return handler_path;
    }

    // Members are built in declaration order, so this one has to stay ahead of the server, whose
    // initialiser reads it.
    const std::string socket_path;
    // The database outlives the server, whose sessions hold its nodes.
    dh_db db;
    dh_api_server::api_server server;
};

device_handler_api::device_handler_api(const std::string& handler_path, unsigned int port,
                                       bool log_requests, const dh_api_limits& limits)
    : impl_(std::make_unique<impl>(handler_path, port, log_requests, limits)) {}

device_handler_api::~device_handler_api() = default;

dh_db& device_handler_api::get_db() noexcept {
    return impl_->db;
}

std::shared_ptr<dh_metrics::serial_line_metrics> device_handler_api::serial_line(
    const std::string& device, const std::weak_ptr<const void>& owner) {
    return impl_->server.context().serial_lines().line(device, owner);
}

std::shared_ptr<dh_metrics::device_metrics> device_handler_api::device(const std::string& path) {
    return impl_->server.context().serial_lines().devices().device(path);
}

void device_handler_api::start() {
    impl_->server.run();
}

void device_handler_api::stop() {
    impl_->server.stop();
}

void device_handler_api::on_stopping(std::function<void()> f) {
    impl_->server.on_stopping(std::move(f));
}

std::string device_handler_api::socket_path() const {
    return impl_->socket_path;
}

unsigned int device_handler_api::metrics_port() const {
    return impl_->server.metrics_port();
}

unsigned int device_handler_api::port() const {
    return impl_->server.port();
}

bool device_handler_api::wait_until_serving() {
    return impl_->server.wait_until_serving();
}
