/*
 * Keeps what the sessions of one server share: an atomic count of open connections, a registry of
 * live sessions and the lanes that run node work. A connection takes a slot first, and the slot's
 * destruction gives the count back. Sessions register under a mutex that also guards the shutdown
 * flag, so shutdown reaches each one registered before it and later ones are refused until
 * reset().
 */
#include "platform/dh_api/server/server_context.hh"

#include "platform/msg_log/msg_log.hh"

#include <algorithm>
#include <vector>

namespace dh_api_server {

// Gives back the count this slot already holds before taking over the other's. Emptying the source
// keeps one connection from being subtracted twice.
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
      workers_(workers),
      lanes_(workers, limits.lane_threads, limits.max_lane_queue) {}

void server_context::run_on_worker(const std::shared_ptr<dh_db_leaf_node>& node, bool join,
                                   owner_lanes::work_fn work, const owner_lanes::done_fn& done,
                                   bool bounded) {
    // Empty weak_ptrs compare equivalent by ownership, so calls without a node share one lane.
    static const std::weak_ptr<const void> no_owner;
    const auto& owner = node ? node->owner_identity() : no_owner;
    const void* key = join && node ? node.get() : nullptr;
    // submit() gets a copy of done, which leaves this one usable for the refusal below. That
    // answer runs on the calling thread, before this function returns.
    if (lanes_.submit(owner, key, std::move(work), done, bounded) != owner_lanes::submitted::full)
        return;
    done(error_result(
        503, dh::api::dh_error(
                 -5, "The device of " + (node ? node->get_path(0) : std::string("a node")) +
                         " is not answering: " + std::to_string(limits_.max_lane_queue) +
                         " requests already wait for it")));
}

// With 100 connections allowed and 10 reserved, TCP stops at 90 and the Unix socket at 100. The
// min keeps the subtraction from wrapping; a reserve of the full maximum or more refuses all TCP
// connections.
bool server_context::try_open_connection(connection_slot& slot, bool unix_socket) {
    const std::size_t reserve =
        unix_socket ? 0 : std::min(limits_.unix_reserved_connections, limits_.max_connections);
    const std::size_t limit = limits_.max_connections - reserve;
    std::size_t current = open_.load();
    while (current < limit) {
        // A failed exchange reloads current, so the limit is checked again before each try and
        // concurrent accepts cannot overshoot it.
        if (open_.compare_exchange_weak(current, current + 1)) {
            slot = connection_slot(this);
            return true;
        }
    }
    metrics.connection_refused();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(refusal_log_mutex_);
    // The flag lets the first refusal through even when the clock's epoch, where last_refusal_log_
    // starts, is less than a minute back.
    if (!refusal_logged_ || now - last_refusal_log_ >= std::chrono::minutes(1)) {
        refusal_logged_ = true;
        last_refusal_log_ = now;
        MSG_LOG(msg_log::warning, "dh_api")
            << "Connection limit of " << limit << (unix_socket ? "" : " for TCP")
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
    // Called without the lock, since a session that unregisters during shutdown, or is destroyed
    // when live lets go of it, would otherwise block on sessions_mutex_.
    for (auto& s : live) s->shutdown();
}

bool server_context::shutting_down() const {
    std::lock_guard lock(sessions_mutex_);
    return shutting_down_;
}

// Lifts only the session refusal; lanes stopped through lanes() need their own resume().
void server_context::reset() {
    std::lock_guard lock(sessions_mutex_);
    shutting_down_ = false;
}

}  // namespace dh_api_server
