#include "api-server/event_session.hh"

#include "platform/msg_log/msg_log.hh"

#include <vector>

using dh::api::dh_error;

namespace dh_api_server {

event_session::event_session(server_context& ctx, const char* kind)
    : ctx_(ctx),
      kind_(kind),
      id_(ctx.next_session_id()),
      feed_(ctx.db(), ctx.limits().max_queued_messages, ctx.limits().max_queued_bytes,
            ctx.db().last_sequence()) {}

event_session::~event_session() {
    ctx_.unregister_session(this);
}

void event_session::send_event(std::shared_ptr<const dh_event> event) {
    if (!event) return;
    // A published event is in the history already: the writer reads it there.
    if (event->seq != 0) return handle_push(feed_.wake(event->seq));
    if (!event->ready_text) {
        // A snapshot: a resumed stream continues from the history instead.
        if (resuming_.load()) return;
        // The node sends it under its lock, so its changes numbered up to now
        // are in the snapshot and later ones are not.
        feed_.follow(event->path, ctx_.db().last_sequence());
    }
    handle_push(feed_.push(std::move(event)));
}

void event_session::send_text(std::string text) {
    auto message = std::make_shared<dh_event>();
    message->json = std::move(text);
    message->ready_text = true;
    handle_push(feed_.push(std::move(message)));
}

void event_session::resume_from(std::uint64_t after) {
    resuming_ = true;
    resume_after_ = after;
    feed_.resume_from(after);
}

void event_session::handle_push(event_feed::push_result result) {
    switch (result) {
        case event_feed::push_result::start_writer:
            start_writer();
            break;
        case event_feed::push_result::overflow:
            queue_overflowed();
            break;
        case event_feed::push_result::queued:
        case event_feed::push_result::closed:
            break;
    }
}

void event_session::log_lost() {
    ctx_.metrics.subscriber_dropped();
    MSG_LOG(msg_log::warning, "dh_api")
        << kind_ << " session " << id_
        << " disconnected: it fell behind the events the history keeps ("
        << ctx_.db().history_capacity() << ")" << msg_log::getCodeTrace(__FILE__, __LINE__);
}

void event_session::log_overflow() {
    ctx_.metrics.subscriber_dropped();
    MSG_LOG(msg_log::warning, "dh_api")
        << kind_ << " session " << id_ << " disconnected: outgoing queue full ("
        << ctx_.limits().max_queued_messages << " messages or " << ctx_.limits().max_queued_bytes
        << " bytes)" << msg_log::getCodeTrace(__FILE__, __LINE__);
}

api_result event_session::subscribe(const std::shared_ptr<dh_db_leaf_node>& node,
                                    const std::string& path) {
    try {
        if (!node->subscription_supported())
            throw dh_error(dh::api::operation_not_supported_code,
                           "Subscription not supported: " + path);
        std::unique_lock lock(subscription_mutex_);
        if (ended_) throw dh_error(-104, "Session closed");
        // Changes numbered from here on are the session's (a snapshot moves
        // the start to where it stands).
        feed_.follow(path, resuming_.load() ? resume_after_ : ctx_.db().last_sequence());
        dh_json_document doc;
        dh_json_value out(rapidjson::kObjectType);
        node->subscribe(shared_from_this(), path, doc.GetAllocator(), out, lock);
        // The node may hand the lock back released; the map needs it.
        if (!lock.owns_lock()) lock.lock();
        subscriptions_[path] = node;
        return {200, dh_json_to_string(out)};
    } catch (...) {
        return current_exception_result();
    }
}

api_result event_session::unsubscribe(const std::shared_ptr<dh_db_leaf_node>& node,
                                      const std::string& path) {
    try {
        {
            std::lock_guard lock(subscription_mutex_);
            subscriptions_.erase(path);
        }
        feed_.unfollow(path);
        node->unsubscribe(shared_from_this());
        return {200, "{}"};
    } catch (...) {
        return current_exception_result();
    }
}

bool event_session::end() {
    if (ended_.exchange(true)) return false;
    feed_.close();
    std::map<std::string, std::shared_ptr<dh_db_leaf_node>> subscriptions;
    {
        std::lock_guard lock(subscription_mutex_);
        subscriptions.swap(subscriptions_);
    }
    if (subscriptions.empty()) return true;
    auto self = shared_from_this();
    std::vector<std::shared_ptr<dh_db_leaf_node>> on_worker;
    for (auto& [path, node] : subscriptions) {
        // A node that reaches its owner may block in unsubscribe as in any
        // other operation: not on a network thread.
        if (node->accesses_owner()) {
            on_worker.push_back(node);
            continue;
        }
        try {
            node->unsubscribe(self);
        } catch (...) {
            const dh_error e = dh::api::to_dh_error();
            MSG_LOG(msg_log::warning, "dh_api")
                << "unsubscribe of " << path << " failed: " << e.message
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
    }
    if (!on_worker.empty()) {
        auto first = on_worker.front();
        const auto unsubscribe_all = [self, nodes = std::move(on_worker)]() {
            for (auto& node : nodes) {
                try {
                    node->unsubscribe(self);
                } catch (...) {
                    const dh_error e = dh::api::to_dh_error();
                    MSG_LOG(msg_log::warning, "dh_api")
                        << "unsubscribe of " << node->get_path(0) << " failed: " << e.message
                        << msg_log::getCodeTrace(__FILE__, __LINE__);
                }
            }
            return api_result{};
        };
        // Past the lane's limit: a subscription must not outlive its session.
        ctx_.run_cleanup(first, unsubscribe_all);
    }
    return true;
}

}  // namespace dh_api_server
