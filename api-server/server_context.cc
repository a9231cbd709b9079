#include "api-server/server_context.hh"

#include "platform/msg_log/msg_log.hh"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

namespace dh_api_server {

connection_slot& connection_slot::operator=(connection_slot&& other) noexcept {
    if (this != &other) {
        release();
        count_ = other.count_;
        other.count_ = nullptr;
        peer = std::move(other.peer);
    }
    return *this;
}

connection_slot::~connection_slot() {
    release();
}

void connection_slot::release() noexcept {
    if (count_ != nullptr) --*count_;
    count_ = nullptr;
}

server_context::server_context(dh_db& db, std::string handler_name, const dh_api_limits& limits,
                               bool log_requests)
    : db_(db),
      identity_{std::move(handler_name), limits.version},
      limits_(limits),
      log_requests_(log_requests),
      access_(limits.tcp_writes_any),
      sampler_(
          db, lanes_, readings_,
          [this](const owner_lanes::lane_key& lane) { return serial_lines_.lane_answering(lane); },
          limits.sample_interval),
      lanes_(limits.max_lane_queue, [this](const owner_lanes::lane_key& lane) {
          return serial_lines_.lane_answering(lane);
      }) {}

void server_context::dispatch(const std::shared_ptr<dh_db_leaf_node>& node, bool join,
                              owner_lanes::work_fn work,
                              const boost::asio::any_io_executor& executor,
                              const std::function<void(const api_result&)>& on_result,
                              owner_lanes::gone_fn gone, owner_lanes::submit_options options) {
    options.bounded = true;
    if (!node) return on_result(work());
    const std::string path = node->get_path(0);
    auto done = [executor, on_result](const api_result& result) {
        boost::asio::post(executor, [on_result, result] { on_result(result); });
    };
    switch (lanes_.submit(node->owner_identity(), path, join ? node.get() : nullptr,
                          std::move(work), done, std::move(gone), options)) {
        case owner_lanes::submitted::queued:
        case owner_lanes::submitted::joined:
            return;
        case owner_lanes::submitted::full:
            return on_result(lane_full(path, limits_.max_lane_queue));
        case owner_lanes::submitted::unavailable:
            return on_result(line_not_answering(path));
    }
}

void server_context::dispatch(const std::shared_ptr<node_op>& op,
                              const boost::asio::any_io_executor& executor,
                              const std::function<void(const api_result&)>& on_result,
                              owner_lanes::gone_fn gone, const peer_identity& peer) {
    prepare(*op);
    const auto node = needs_worker(*op) ? lane_node(*op) : nullptr;
    const bool join = is_single_read(op->kind);
    dispatch(
        node, join, [this, op] { return execute(db_, identity_, *op, &readings_); }, executor,
        counting_read_failures(*op, on_result), std::move(gone), options_for(peer));
}

std::function<void(const api_result&)> server_context::counting_read_failures(
    const node_op& op, const std::function<void(const api_result&)>& on_result) {
    if (!is_single_read(op.kind) || op.nodes.empty()) return on_result;
    return [this, node = op.nodes.front(), path = op.path, on_result](const api_result& result) {
        if (!result.ok()) readings_.read_failed(node, path, result.code);
        on_result(result);
    };
}

std::optional<api_result> server_context::refuse_write(const node_op& op, peer_identity& peer) {
    if (op.kind != op_kind::write && op.kind != op_kind::reset) return std::nullopt;
    if (access_.may_write(peer)) return std::nullopt;
    return error_result(403, dh::api::dh_error(-13, access_.refusal()));
}

void server_context::prepare(node_op& op) {
    op.line_answering = [this](const std::weak_ptr<const void>& lane) {
        return serial_lines_.lane_answering(lane);
    };
}

void server_context::run_cleanup(const std::shared_ptr<dh_db_leaf_node>& node,
                                 owner_lanes::work_fn work) {
    lanes_.submit(node->owner_identity(), node->get_path(0), nullptr, std::move(work),
                  [](const api_result&) {}, {}, {.bounded = false});
}

bool server_context::try_open_connection(connection_slot& slot, listener from) {
    const bool unix_socket = from == listener::unix_socket;
    const std::size_t reserve =
        unix_socket ? 0 : std::min(limits_.unix_reserved_connections, limits_.max_connections);
    const std::size_t limit = from == listener::metrics ? limits_.max_metrics_connections
                                                        : limits_.max_connections - reserve;
    auto& count = from == listener::metrics ? metrics_open_ : open_;
    std::size_t current = count.load();
    while (current < limit) {
        if (count.compare_exchange_weak(current, current + 1)) {
            slot = connection_slot(&count);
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
            << "Connection limit of " << limit
            << (unix_socket                 ? ""
                : from == listener::metrics ? " for the metrics listener"
                                            : " for TCP")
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
