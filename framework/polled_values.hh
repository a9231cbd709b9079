// Polled values: read the owner's getter on the value group's cycle rather
// than on each request, keep the result and send change events.
//
//     auto temp = hysteresis_filtered_value<
//         polled_volatile_value_impl<&lumo_device_interface::get_case_temperature>>::create(
//         db, "data/caseTemperature", 1, 0.2, device);
//     group.add_value(temp, 1);
//
// A reading further than the immediate limit from the published one is
// published at once; one between the delayed and the immediate limit only
// after it has stayed there for delay_cycles cycles; one within the delayed
// limit clears that count. Read failures become the node's error state and
// one error event per distinct failure.
//
// Lifetime: owned by shared pointers; the owner is held weakly. Threading:
// periodic_task runs on the value group's thread, get and subscribe on the
// API's threads. The getter runs without `mutex`, so a slow device does not
// hold up get; the comparison, the state and all sending happen under it.
// `busy` keeps one periodic task per node at a time.
#pragma once

#include "common/dh_error.hh"
#include "framework/json_conversion.hh"
#include "framework/status_values.hh"
#include "framework/value_nodes.hh"
#include "platform/dh_api/dh_db.hh"

#include <rapidjson/document.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

namespace dh::api {

// The polled kind's base: a read-through value with subscriptions whose
// description says it is polled. Its own get, set, subscribe and
// periodic_task are the event base's.
template <auto G>
class polled_volatile_value_impl : public async_volatile_value<dh_db_event_node, G> {
    using base = async_volatile_value<dh_db_event_node, G>;

  public:
    using base::base;
    using typename base::bound_args_type;
    using typename base::owner_type;
    using typename base::value_type;

    std::string get_info() override { return "polled volatile value (read, subscribe)"; }

    dh_json_value get_info(dh_json_allocator& alloc) override {
        // The event node's members, without the base's "type" and
        // "valueType", which this node gives itself.
        dh_json_value info =
            dh_db_event_node::get_info(alloc);  // NOLINT(bugprone-parent-virtual-call)
        info.AddMember("type", "polled volatile value", alloc);
        info.AddMember("valueType", detail::string_value(value_type_name<value_type>(), alloc),
                       alloc);
        info.AddMember("capabilities", detail::capabilities(alloc, true, false, true), alloc);
        return info;
    }

    bool accesses_owner() override { return false; }
};

// A polled value publishing a reading only when it differs enough from the
// last published one. P is a polled_volatile_value_impl.
template <typename P>
class hysteresis_filtered_value : public P {
  public:
    using typename P::owner_type;
    using typename P::value_type;
    using T = value_type;
    // (stored, fresh, immediate limit, delayed limit) -> 1 publish now, 0 in
    // the delayed zone, -1 close enough.
    using compare_function = std::function<int(const T&, const T&, const T&, const T&)>;

    enum kind : int {
        custom_with_limits = 0,
        custom = 1,
        default_kind = 2,
        equal = 3,
    };

    template <typename... Xs>
    hysteresis_filtered_value(const std::string& name, std::function<T()> initial,
                              int immediate_limit_, double delayed_limit_,
                              std::shared_ptr<owner_type> owner_, Xs&&... bound)
        : P(name, std::move(owner_), std::forward<Xs>(bound)...),
          state(initial_state(initial)),
          immediate_limit(static_cast<float>(immediate_limit_)),
          delayed_limit(static_cast<float>(delayed_limit_)),
          compare(default_compare) {}

    // Starts in the error state -61 "Value has not been set" until the first
    // poll.
    template <typename... Xs>
    static std::shared_ptr<hysteresis_filtered_value> create(dh_db& db, const std::string& path,
                                                             int immediate_limit,
                                                             double delayed_limit,
                                                             std::shared_ptr<owner_type> owner,
                                                             Xs&&... bound) {
        auto [name, parent] = dh_db::split_path(path);
        auto node = std::make_shared<hysteresis_filtered_value>(
            name, []() -> T { throw dh_error(-61, "Value has not been set"); }, immediate_limit,
            delayed_limit, std::move(owner), std::forward<Xs>(bound)...);
        node->function_kind = default_kind;
        db.add_node(parent, node);
        return node;
    }

    // d = |stored - fresh|: 1 when d > immediate, 0 when d > delayed, else -1
    // (also for a NaN difference).
    static int default_compare(const T& stored, const T& fresh, const T& immediate,
                               const T& delayed) {
        const T d = stored > fresh ? stored - fresh : fresh - stored;
        if (d > immediate) return 1;
        if (d > delayed) return 0;
        return -1;
    }

    // A caller's own comparison; its limits are shown in the description
    // when `show_limits` is true.
    void set_compare(compare_function f, bool show_limits) {
        std::lock_guard guard(mutex);
        compare = std::move(f);
        function_kind = show_limits ? custom_with_limits : custom;
    }

    // Publishes every reading that differs from the published one.
    void use_equal_compare() {
        std::lock_guard guard(mutex);
        compare = [](const T& stored, const T& fresh, const T&, const T&) {
            return stored == fresh ? -1 : 1;
        };
        function_kind = equal;
    }

    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override {
        std::lock_guard guard(mutex);
        if (const auto* error = std::get_if<dh_error>(&state))
            throw dh_error(error->code, error->message);
        out.AddMember(detail::string_value(path, alloc), to_json(std::get<T>(state), alloc), alloc);
    }

    // Answers with the value or the error's {"code", "message"} and sends the
    // same to the new subscriber alone.
    void subscribe(std::shared_ptr<dh_session> session, const std::string& path,
                   dh_json_allocator& alloc, dh_json_value& out,
                   std::unique_lock<std::recursive_mutex>& lock) override {
        std::lock_guard guard(mutex);
        dh_db_event_node::subscribe(session, path, alloc, out, lock);
        dh_json_document doc;
        if (const auto* error = std::get_if<dh_error>(&state)) {
            out.AddMember(detail::string_value(path, alloc), error_info(*error, alloc), alloc);
            doc = this->create_error_event(std::string(path), *error);
        } else {
            const T& v = std::get<T>(state);
            out.AddMember(detail::string_value(path, alloc), to_json(v, alloc), alloc);
            doc = this->create_value_changed_event(std::string(path));
            doc.AddMember("value", to_json(v, doc.GetAllocator()), doc.GetAllocator());
        }
        this->send_event_to_session_impl(std::move(doc), true, session);
    }

    // One poll. With `forced` true a reading in the delayed zone is not
    // counted (a forced poll must not shorten the delay).
    void periodic_task(bool forced) override {
        if (busy.exchange(true)) return;  // the previous cycle is still reading
        struct busy_reset {
            std::atomic<bool>& flag;
            ~busy_reset() { flag.store(false); }
        } reset_busy{busy};

        std::variant<T, dh_error> fresh = read_fresh();

        std::lock_guard guard(mutex);
        if (auto* stored_value = std::get_if<T>(&state)) {
            if (const auto* fresh_value = std::get_if<T>(&fresh)) {
                const int r = compare(*stored_value, *fresh_value, static_cast<T>(immediate_limit),
                                      static_cast<T>(delayed_limit));
                if (r < 0) {
                    counter = 0;
                    return;
                }
                if (r == 0 && this->get_poll_interval() != 0 && counter < delay_cycles) {
                    if (!forced) ++counter;
                    return;
                }
                state = *fresh_value;
                publish(*this, *fresh_value);
            } else {
                const dh_error& error = std::get<dh_error>(fresh);
                state = error;
                this->send_error_event(error);
            }
        } else {
            const dh_error& stored_error = std::get<dh_error>(state);
            if (const auto* fresh_value = std::get_if<T>(&fresh)) {
                state = *fresh_value;
                counter = 0;
                publish(*this, *fresh_value);
            } else {
                const dh_error& error = std::get<dh_error>(fresh);
                if (error.code == stored_error.code && error.message == stored_error.message)
                    return;
                state = error;
                this->send_error_event(error);
            }
        }
    }

    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info = P::get_info(alloc);
        dh_json_value hysteresis(rapidjson::kObjectType);
        std::lock_guard guard(mutex);
        hysteresis.AddMember("function", dh_json_value(kind_text(function_kind), alloc), alloc);
        if (function_kind == custom_with_limits || function_kind == default_kind) {
            hysteresis.AddMember("ImmediateLimit",
                                 detail::string_value(limit_text(immediate_limit), alloc), alloc);
            hysteresis.AddMember("delayedLimit",
                                 detail::string_value(limit_text(delayed_limit), alloc), alloc);
        }
        if (function_kind == default_kind) hysteresis.AddMember("delayCycles", delay_cycles, alloc);
        if (const unsigned int interval = this->get_poll_interval(); interval != 0)
            hysteresis.AddMember("pollInterval", interval, alloc);
        info.AddMember("hysteresis", hysteresis, alloc);
        return info;
    }
    using P::get_info;

    bool accesses_owner() override { return true; }

    // Cycles spent in the delayed zone so far.
    unsigned int delayed_count() {
        std::lock_guard guard(mutex);
        return counter;
    }

  private:
    static std::variant<T, dh_error> initial_state(const std::function<T()>& initial) {
        try {
            return initial();
        } catch (...) {
            return to_dh_error();
        }
    }

    std::variant<T, dh_error> read_fresh() {
        try {
            return this->call_owner();
        } catch (const dh_error& e) {
            return e;
        } catch (...) {
            return dh_error(-1, "Unknown error!");
        }
    }

    static const char* kind_text(int k) {
        switch (k) {
            case custom_with_limits:
            case custom:
                return "custom";
            case default_kind:
                return "default";
            case equal:
                return "equal";
            default:
                return "unknown";
        }
    }

    static std::string limit_text(float limit) {
        std::ostringstream os;
        os << limit;
        return os.str();
    }

    std::mutex mutex;
    std::variant<T, dh_error> state;
    int function_kind = custom_with_limits;
    float immediate_limit;
    float delayed_limit;
    unsigned int delay_cycles = 10;
    unsigned int counter = 0;
    std::atomic<bool> busy{false};
    compare_function compare;
};

}  // namespace dh::api
