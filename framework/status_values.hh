// Values the program itself supplies: constants fixed at creation and status
// values that it sets as its state changes, plus publish, the change-event
// step shared by every kind with subscribers.
//
// Neither kind calls an owner. A constant needs no lock; a status value
// serialises set_value (the program's threads) with get, subscribe and
// periodic_task (the API's threads) on its own mutex, and sends its events
// while holding it (sessions queue, they never block the sender).
#pragma once

#include "common/dh_error.hh"
#include "framework/json_conversion.hh"
#include "framework/value_nodes.hh"
#include "platform/dh_api/dh_db.hh"

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace dh::api {

// Sends a value-changed event with "value" = v to every subscriber of the
// node; send_event_impl records it in the node's database history in the
// same step as it numbers it. The caller holds the node's value mutex, so
// events of one node leave in the order of its changes.
template <typename Node, typename T>
void publish(Node& node, const T& v) {
    dh_json_document doc = node.create_value_changed_event(node.get_path(0));
    doc.AddMember("value", to_json(v, doc.GetAllocator()), doc.GetAllocator());
    node.send_event_impl(std::move(doc), false);
}

// A read-only value fixed at creation (board limits, calibration figures,
// version texts).
template <typename T>
class const_value : public dh_db_leaf_node {
  public:
    using value_type = T;

    const_value(const std::string& name, T value_)
        : dh_db_leaf_node(name), value(std::move(value_)) {}

    // A NaN or infinite floating value throws -61 and nothing is added.
    template <typename V>
    requires std::is_convertible_v<V&&, T>
    static std::shared_ptr<const_value> create(dh_db& db, const std::string& path, V&& v) {
        T converted = static_cast<T>(std::forward<V>(v));
        if constexpr (std::is_floating_point_v<T>)
            check_float_argument(static_cast<double>(converted));
        return detail::create_node<const_value>(db, path, std::move(converted));
    }

    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override {
        out.AddMember(detail::string_value(path, alloc), to_json(value, alloc), alloc);
    }

    std::string get_info() override { return "const value (read)"; }

    // A fresh object without the base's members.
    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info(rapidjson::kObjectType);
        info.AddMember("type", "const value", alloc);
        info.AddMember("valueType", detail::string_value(value_type_name<T>(), alloc), alloc);
        info.AddMember("capabilities", detail::capabilities(alloc, true, false, false), alloc);
        return info;
    }

    bool accesses_owner() override { return false; }

  private:
    const T value;
};

// A value the program sets (alarm severities, configuration status). Clients
// read `published`, the value last sent in a change event. A change made
// while the node is in a database is published at once; one made before is
// published by periodic_task after delay_cycles further cycles.
template <typename T, typename Eq = std::equal_to<T>>
class status_value : public dh_db_event_node {
  public:
    using value_type = T;

    status_value(const std::string& name, T initial, unsigned int delay_cycles_)
        : dh_db_event_node(name),
          current(initial),
          published(std::move(initial)),
          delay_cycles(delay_cycles_) {}

    static std::shared_ptr<status_value> create(dh_db& db, const std::string& path, T initial,
                                                unsigned int delay_cycles) {
        return detail::create_node<status_value>(db, path, std::move(initial), delay_cycles);
    }

    void set_value(const T& v) {
        std::lock_guard guard(mutex);
        if (eq(v, current)) return;
        if (eq(current, published)) counter = 0;  // a new change begins
        current = v;
        if (get_db() != nullptr && !eq(published, v)) {
            publish(*this, current);
            published = current;
        }
    }

    void periodic_task(bool) override {
        if (get_db() == nullptr) return;
        std::lock_guard guard(mutex);
        if (eq(current, published)) return;
        const unsigned int seen = counter++;
        if (seen >= delay_cycles) {
            publish(*this, current);
            published = current;
        }
    }

    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override {
        std::lock_guard guard(mutex);
        out.AddMember(detail::string_value(path, alloc), to_json(published, alloc), alloc);
    }

    // Answers with the published value and sends it to the new subscriber
    // alone, before any later change can reach it.
    void subscribe(std::shared_ptr<dh_session> session, const std::string& path,
                   dh_json_allocator& alloc, dh_json_value& out,
                   std::unique_lock<std::recursive_mutex>& lock) override {
        std::lock_guard guard(mutex);
        dh_db_event_node::subscribe(session, path, alloc, out, lock);
        out.AddMember(detail::string_value(path, alloc), to_json(published, alloc), alloc);
        dh_json_document doc = create_value_changed_event(std::string(path));
        doc.AddMember("value", to_json(published, doc.GetAllocator()), doc.GetAllocator());
        send_event_to_session_impl(std::move(doc), true, session);
    }

    std::string get_info() override { return "status value (read,subscribe)"; }

    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info = dh_db_event_node::get_info(alloc);
        info.AddMember("type", "status value", alloc);
        info.AddMember("valueType", detail::string_value(value_type_name<T>(), alloc), alloc);
        info.AddMember("capabilities", detail::capabilities(alloc, true, false, true), alloc);
        dh_json_value hysteresis(rapidjson::kObjectType);
        hysteresis.AddMember("lessFunction", detail::string_value(value_type_name<Eq>(), alloc),
                             alloc);
        hysteresis.AddMember("delayCycles", delay_cycles, alloc);
        hysteresis.AddMember("pollInterval", get_poll_interval(), alloc);
        info.AddMember("hysteresis", hysteresis, alloc);
        return info;
    }

    bool accesses_owner() override { return false; }

  private:
    std::mutex mutex;
    T current;
    T published;
    const unsigned int delay_cycles;
    unsigned int counter = 0;
    [[no_unique_address]] Eq eq{};
};

}  // namespace dh::api
