#include "platform/dh_api/server/server_context.hh"

#include "platform/msg_log/msg_log.hh"

#include <vector>

namespace dh_api_server {

connection_slot& connection_slot::operator=(connection_slot&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) ctx_->close_connection();
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

connection_slot::~connection_slot() {
    if (ctx_ != nullptr) ctx_->close_connection();
}

server_context::server_context(dh_db& db, std::string handler_name, const dh_api_limits& limits,
                               bool log_requests, boost::asio::thread_pool& workers)
    : db_(db),
      handler_name_(std::move(handler_name)),
      limits_(limits),
      log_requests_(log_requests),
      workers_(workers) {}

bool server_context::try_open_connection(connection_slot& slot) {
    std::size_t current = open_.load();
    while (current < limits_.max_connections) {
        if (open_.compare_exchange_weak(current, current + 1)) {
            slot = connection_slot(this);
            return true;
        }
    }
    metrics.connection_refused();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(refusal_log_mutex_);
    if (!refusal_logged_ || now - last_refusal_log_ >= std::chrono::minutes(1)) {
        refusal_logged_ = true;
        last_refusal_log_ = now;
        MSG_LOG(msg_log::warning, "dh_api")
            << "Connection limit of " << limits_.max_connections
            << " reached, refusing new connections" << msg_log::getCodeTrace(__FILE__, __LINE__);
    }
    return false;
}

bool server_context::register_session(const std::shared_ptr<closable>& session) {
    std::lock_guard lock(sessions_mutex_);
    if (shutting_down_) return false;
    sessions_[session.get()] = session;
    return true;
}

void server_context::unregister_session(const closable* session) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session);
}

void server_context::shutdown_sessions() {
    std::vector<std::shared_ptr<closable>> live;
    {
        std::lock_guard lock(sessions_mutex_);
        shutting_down_ = true;
        for (auto& [key, weak] : sessions_)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->shutdown();
}

bool server_context::shutting_down() const {
    std::lock_guard lock(sessions_mutex_);
    return shutting_down_;
}

void server_context::reset() {
    std::lock_guard lock(sessions_mutex_);
    shutting_down_ = false;
}

}  // namespace dh_api_server
