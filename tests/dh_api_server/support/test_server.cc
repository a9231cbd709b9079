#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace dh_test {

using dh::api::dh_error;

void test_owner::set_level(float v) {
    if (v > 100) throw dh_error(-22, "Level out of range: 0 to 100");
}

float test_owner::slow_read() {
    std::unique_lock lock(mutex_);
    ++slow_reads_;
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --blocked_;
    return 42.5f;
}

bool test_owner::slow_command(bool arg) {
    std::unique_lock lock(mutex_);
    ++slow_commands_;
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --blocked_;
    return arg;
}

unsigned int test_owner::slow_reads() {
    std::lock_guard lock(mutex_);
    return slow_reads_;
}

unsigned int test_owner::slow_commands() {
    std::lock_guard lock(mutex_);
    return slow_commands_;
}

float test_owner::failing_read(unsigned int kind) {
    switch (kind) {
        case 0:
            throw dh_error(-5, "Module did not answer");
        case 1:
            throw dh_error(-22, "Bad argument");
        case 2:
            throw dh_error(-61, "No value");
        case 3:
            throw std::runtime_error("boom");
        default:
            throw dh_error(-1, "Other failure");
    }
}

void test_owner::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool test_owner::wait_blocked(unsigned int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [this, n] { return blocked_ >= n; });
}

test_tree::test_tree(dh_db& db)
    : owner(std::make_shared<test_owner>()), other_owner(std::make_shared<test_owner>()) {
    using namespace dh::api;
    const_value<std::string>::create(db, "data/version", std::string("1.2.3"));
    status = status_value<unsigned int>::create(db, "data/status", 0u, 0);
    level = config_param<&test_owner::set_level>::create(db, std::optional<float>(1.0f),
                                                         "config/level", owner);
    command<&test_owner::reboot>::create(db, "command/reboot", owner);
    volatile_value<&test_owner::slow_read>::create(db, "data/slow", owner);
    const char* failures[] = {"io", "arg", "novalue", "runtime", "other"};
    for (unsigned int i = 0; i < 5; ++i)
        volatile_value<&test_owner::failing_read>::create(
            db, std::string("data/fail/") + failures[i], owner, i);
    auto gone = std::make_shared<test_owner>();
    volatile_value<&test_owner::slow_read>::create(db, "data/gone", gone);
    command<&test_owner::slow_command>::create(db, "slow/command", owner);
    volatile_value<&test_owner::quick_read>::create(db, "data/other", other_owner);
    status_value<double>::create(db, "data/nan", std::numeric_limits<double>::quiet_NaN(), 0);
    status_value<double>::create(db, "data/inf", -std::numeric_limits<double>::infinity(), 0);
}

void set_handlers_dir(const std::string& dir) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): see the declaration
    if (::setenv("DEVICE_HANDLERS_DIR", dir.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), "setenv");
}

temp_folder::temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dh_api_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_folder::~temp_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

test_server::test_server(const dh_api_limits& limits) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dh_api_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    set_handlers_dir(folder_);
    api_ = std::make_unique<device_handler_api>("/tmp/device_handlers/testd", 0, false, limits);
    socket_path_ = api_->socket_path();
    tree_ = std::make_unique<test_tree>(api_->get_db());
    thread_ = std::thread([this] {
        try {
            api_->start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "start() failed: " << e.what();
        }
        ended_.set_value();
    });
    if (!api_->wait_until_serving()) ADD_FAILURE() << "the server did not start";
}

bool test_server::wait_ended() {
    if (!thread_.joinable()) return true;
    if (ended_.get_future().wait_for(deadline) != std::future_status::ready) return false;
    tree_->owner->release();
    thread_.join();
    return true;
}

void test_server::stop() {
    if (!thread_.joinable()) return;
    tree_->owner->release();
    api_->stop();
    thread_.join();
}

test_server::~test_server() {
    stop();
    api_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

rapidjson::Document parse_json(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

template <typename Protocol>
client<Protocol>::client(const typename Protocol::endpoint& endpoint) : stream_(io_) {
    stream_.expires_after(deadline);
    ec_ = run_op(io_, [&](auto handler) { stream_.async_connect(endpoint, handler); });
}

template <typename Protocol>
response client<Protocol>::request(http::verb method, const std::string& target,
                                   const std::string& body, bool keep_alive) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost");
    req.keep_alive(keep_alive);
    if (!body.empty() || method == http::verb::put || method == http::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    stream_.expires_after(deadline);
    ec_ = run_op(io_, [&](auto handler) { http::async_write(stream_, req, handler); });
    if (ec_) return response{};
    return read_response().value_or(response{});
}

template <typename Protocol>
bool client<Protocol>::send_raw(const std::string& bytes) {
    stream_.expires_after(deadline);
    ec_ =
        run_op(io_, [&](auto handler) { net::async_write(stream_, net::buffer(bytes), handler); });
    return !ec_;
}

template <typename Protocol>
std::optional<response> client<Protocol>::read_response() {
    response res;
    stream_.expires_after(deadline);
    ec_ = run_op(io_, [&](auto handler) { http::async_read(stream_, buffer_, res, handler); });
    if (ec_) return std::nullopt;
    return res;
}

template <typename Protocol>
std::optional<std::string> client<Protocol>::read_until(const std::string& delimiter) {
    stream_.expires_after(deadline);
    for (;;) {
        const std::string data = beast::buffers_to_string(buffer_.data());
        if (const auto pos = data.find(delimiter); pos != std::string::npos) {
            buffer_.consume(pos + delimiter.size());
            return data.substr(0, pos + delimiter.size());
        }
        std::size_t n = 0;
        ec_ = run_op(io_, [&](auto handler) {
            stream_.async_read_some(buffer_.prepare(4096),
                                    [handler, &n](beast::error_code ec, std::size_t size) mutable {
                                        n = size;
                                        handler(ec);
                                    });
        });
        buffer_.commit(n);
        if (ec_) return std::nullopt;
    }
}

template <typename Protocol>
bool client<Protocol>::wait_closed() {
    stream_.expires_after(deadline);
    for (;;) {
        char sink[4096];
        std::size_t n = 0;
        ec_ = run_op(io_, [&](auto handler) {
            stream_.async_read_some(net::buffer(sink),
                                    [handler, &n](beast::error_code ec, std::size_t size) mutable {
                                        n = size;
                                        handler(ec);
                                    });
        });
        if (ec_) return ec_ != beast::error::timeout;
    }
}

template <typename Protocol>
ws_client<Protocol>::ws_client(const typename Protocol::endpoint& endpoint, int receive_buffer)
    : ws_(io_) {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.socket().open(endpoint.protocol());
    if (receive_buffer > 0)
        lowest.socket().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    lowest.expires_after(deadline);
    ec_ = run_op(io_, [&](auto handler) { lowest.async_connect(endpoint, handler); });
    if (ec_) return;
    lowest.expires_after(deadline);
    ec_ = run_op(io_, [&](auto handler) { ws_.async_handshake("localhost", "/v1/ws", handler); });
}

template <typename Protocol>
bool ws_client<Protocol>::send(const std::string& text) {
    beast::get_lowest_layer(ws_).expires_after(deadline);
    ws_.text(true);
    ec_ = run_op(io_, [&](auto handler) { ws_.async_write(net::buffer(text), handler); });
    return !ec_;
}

template <typename Protocol>
std::optional<std::string> ws_client<Protocol>::read() {
    beast::get_lowest_layer(ws_).expires_after(deadline);
    ec_ = run_op(io_, [&](auto handler) { ws_.async_read(buffer_, handler); });
    if (ec_) return std::nullopt;
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out;
}

template <typename Protocol>
rapidjson::Document ws_client<Protocol>::call(const std::string& request,
                                              std::vector<std::string>* events) {
    rapidjson::Document doc;
    if (!send(request)) return doc;
    while (auto message = read()) {
        doc = parse_json(*message);
        if (doc.IsObject() && doc.HasMember("id")) return doc;
        if (events) events->push_back(*message);
    }
    return rapidjson::Document();
}

template <typename Protocol>
void ws_client<Protocol>::close() {
    beast::get_lowest_layer(ws_).expires_after(deadline);
    ec_ =
        run_op(io_, [&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
}

template class client<net::ip::tcp>;
template class client<net::local::stream_protocol>;
template class ws_client<net::ip::tcp>;
template class ws_client<net::local::stream_protocol>;

std::string metric(test_server& server, const std::string& name) {
    client<net::ip::tcp> c(tcp_endpoint(server.port()));
    const std::string page = c.get("/metrics").body();
    const auto at = page.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 2;
    return page.substr(start, page.find('\n', start) - start);
}

}  // namespace dh_test
