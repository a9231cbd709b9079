// Placeholder until the server lands: owns the database and waits for
// SIGTERM/SIGINT or stop().
#include "platform/dh_api/device_handler_api.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>

struct device_handler_api::impl {
    std::string socket_path;
    unsigned int port;
    dh_db db;
    boost::asio::io_context io;
};

device_handler_api::device_handler_api(const std::string& handler_path, unsigned int port, bool)
    : impl_(std::make_unique<impl>()) {
    impl_->socket_path = handler_path;
    if (const char* dir = std::getenv("DEVICE_HANDLERS_DIR"); dir != nullptr && *dir != '\0') {
        const auto slash = handler_path.rfind('/');
        impl_->socket_path = std::string(dir) + "/" + handler_path.substr(slash + 1);
    }
    impl_->port = port;
}

device_handler_api::~device_handler_api() = default;

dh_db& device_handler_api::get_db() noexcept {
    return impl_->db;
}

void device_handler_api::start() {
    boost::asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code&, int) { impl_->io.stop(); });
    impl_->io.run();
}

void device_handler_api::stop() {
    boost::asio::post(impl_->io, [this] { impl_->io.stop(); });
}

std::string device_handler_api::socket_path() const {
    return impl_->socket_path;
}
unsigned int device_handler_api::port() const {
    return impl_->port;
}
bool device_handler_api::wait_until_serving() {
    return true;
}
