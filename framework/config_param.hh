// Configuration parameters: writable, readable and subscribable nodes bound
// to a setter of an owner object.
//
//     auto gain = config_param<&lumo_device_interface::set_gain>::create(
//         db, [device] { return device->get_actual_gain(); }, "config/gain", device);
//     gain->set_default(17.0f);
//
// A client's write converts the value, calls the setter when the value
// differs from the stored one, stores it and publishes a change event. The
// default and the constraint are only advertised in the description; writes
// do not consult them.
//
// An owner that lost its settings (a module restarted by a reset) gets the
// stored value back through reapply(): a client's write of the value it
// already holds would end at the comparison and never reach the owner. A
// value that no write gave it (read from the owner at creation) can be read
// again instead (reread()); one that is lost is withdrawn, with an event.
//
// Two parameters that set one thing (a pin and its inverse) follow each
// other: on_written() names what to do after a write reached the owner, and
// assume() takes a value the owner was given another way, so that the
// other's next write is compared with what the owner holds.
//
// Lifetime: owned by shared pointers; the owner is held weakly (-2 "Object has
// been removed" once it is gone). Threading: `mutex` is held across a whole
// write, including the owner's setter and the event, and by get, reapply,
// reread, forget, withdraw, reset, assume and subscribe; `meta_mutex` guards
// only the default and the constraint. No operation takes both. The
// on_written callable runs after the write, without either.
#pragma once

#include "common/dh_error.hh"
#include "framework/json_conversion.hh"
#include "framework/status_values.hh"
#include "framework/value_nodes.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/msg_log/msg_log.hh"

#include <rapidjson/document.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dh::api {

// What a setter S deduces to: the owner O and the value type T (its one
// parameter without const and reference). The result is ignored.
template <auto S>
struct setter_traits {
    using function_traits = detail::member_function_traits<decltype(S)>;
    static_assert(function_traits::arity == 1, "a setter takes exactly the value");
    using owner_type = typename function_traits::owner_type;
    using value_type =
        std::remove_cvref_t<std::tuple_element_t<0, typename function_traits::parameter_types>>;
};

template <auto S>
class config_param : public dh_db_event_node {
  public:
    using traits = setter_traits<S>;
    using owner_type = typename traits::owner_type;
    using value_type = typename traits::value_type;
    using T = value_type;

    struct no_constraint {};
    struct range {
        T min;
        T max;
    };
    struct grid_range {
        T min;
        T max;
        T grid;
    };
    using allowed_list = std::vector<T>;
    using constraint_type = std::variant<no_constraint, range, grid_range, allowed_list>;

    config_param(const std::string& name, std::optional<T> initial,
                 std::shared_ptr<owner_type> owner_)
        : dh_db_event_node(name),
          value(std::move(initial)),
          owner(owner_),
          unconfirmed(value.has_value()) {
        set_owner_identity(detail::lane_of<S>(owner_));
    }

    // Starts with `initial` when given; neither the setter is called nor an
    // event sent.
    static std::shared_ptr<config_param> create(dh_db& db, std::optional<T> initial,
                                                const std::string& path,
                                                std::shared_ptr<owner_type> owner) {
        return detail::create_node<config_param>(db, path, std::move(initial), std::move(owner));
    }

    // Starts with what `initial` returns (typically the owner's current
    // setting); without a value when it is empty or throws.
    // reread() reads the owner's setting with `initial` again.
    template <typename F>
    requires std::is_invocable_r_v<T, F&>
    static std::shared_ptr<config_param> create(dh_db& db, F&& initial, const std::string& path,
                                                std::shared_ptr<owner_type> owner) {
        std::function<T()> reader(std::forward<F>(initial));
        auto node = create(db, initial_value(reader), path, std::move(owner));
        std::lock_guard guard(node->mutex);
        node->reader_ = std::move(reader);
        return node;
    }

    void set_default(T v) {
        std::lock_guard guard(meta_mutex);
        default_value = std::move(v);
    }

    void set_allowed(std::vector<T> allowed) {
        std::lock_guard guard(meta_mutex);
        if (auto* list = std::get_if<allowed_list>(&constraint))
            *list = std::move(allowed);
        else
            constraint = std::move(allowed);
    }

    void set_range(T min, T max) {
        std::lock_guard guard(meta_mutex);
        constraint = range{std::move(min), std::move(max)};
    }

    void set_grid_range(T min, T max, T grid) {
        std::lock_guard guard(meta_mutex);
        constraint = grid_range{std::move(min), std::move(max), std::move(grid)};
    }

    void set(const std::string&, const dh_json_value& json) override {
        std::function<void(const T&)> written;
        T applied{};
        {
            std::lock_guard guard(mutex);
            T v = from_json<T>(json);
            if (value && *value == v && (written_ || !measured_)) return;
            if constexpr (std::is_same_v<T, float>) check_float_argument(static_cast<double>(v));
            {
                const auto strong = detail::lock_owner(owner);
                std::invoke(S, *strong, v);
            }
            value = std::move(v);
            written_ = true;
            publish(*this, *value);
            if (!on_written_) return;
            written = on_written_;
            applied = *value;
        }
        written(applied);
    }

    // The value the owner reports (at creation and by reread()) is a
    // measurement, not its setting: until a write reached the owner, a write
    // of an equal value is not taken as done but reaches the owner too.
    void starts_from_measurement() {
        std::lock_guard guard(mutex);
        measured_ = true;
    }

    // Called with the value after each write that reached the owner, on the
    // writer's thread. Set it before clients can write.
    void on_written(std::function<void(const T&)> f) {
        std::lock_guard guard(mutex);
        on_written_ = std::move(f);
    }

    // The owner holds `v`, set another way: stored, and published when it
    // differs; the setter is not called.
    void assume(T v) {
        std::lock_guard guard(mutex);
        written_ = true;
        if (value && *value == v) return;
        value = std::move(v);
        unconfirmed = false;
        publish(*this, *value);
    }

    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override {
        std::lock_guard guard(mutex);
        read_into(path, detail::string_value(path, alloc), alloc, out);
    }

    // Forgets the value; the owner keeps its setting and nothing is sent.
    void reset() override { forget(); }

    // Like reset(); true when there was a value to forget.
    bool forget() {
        std::lock_guard guard(mutex);
        const bool had_value = value.has_value();
        value.reset();
        return had_value;
    }

    // Like forget(), and the subscribers are told: a change event with
    // "value": null, as a read now answers.
    bool withdraw() {
        std::lock_guard guard(mutex);
        return withdraw_locked();
    }

    // True once a value reached the owner through a write (set(), or
    // assume() of one it was given another way); false while the value is
    // only what the owner reported at creation.
    bool written() {
        std::lock_guard guard(mutex);
        return written_;
    }

    // Reads the owner's setting again, with the function create() was given
    // (nothing without one), and publishes it when it changed; without a
    // reading the value is withdrawn. False when there was no reading.
    bool reread() {
        std::lock_guard guard(mutex);
        if (!reader_) return true;
        std::optional<T> v = initial_value(reader_);
        if (!v) {
            withdraw_locked();
            return false;
        }
        if (value && *value == *v) return true;
        value = std::move(v);
        publish(*this, *value);
        return true;
    }

    // Calls the setter with the stored value again (nothing without one) and
    // sends nothing: the value has not changed. When the setter or the owner
    // fails, the value is withdrawn, so that a read answers null and the next
    // write reaches the owner whatever it holds; the failure is logged and
    // false returned.
    bool reapply() {
        std::lock_guard guard(mutex);
        if (!value) return true;
        std::string cause;
        try {
            const auto strong = detail::lock_owner(owner);
            std::invoke(S, *strong, *value);
            return true;
        } catch (const dh_error& e) {
            cause = e.message + " (code " + std::to_string(e.code) + ")";
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (...) {
            cause = "unknown error";
        }
        withdraw_locked();
        MSG_LOG(msg_log::error, "config")
            << "Configuration parameter not written back, value forgotten, path = " << get_path(0)
            << ": " << cause;
        return false;
    }

    // Answers with the current value (null without one); a parameter with a
    // value also sends it to the new subscriber alone.
    void subscribe(std::shared_ptr<dh_session> session, const std::string& path,
                   dh_json_allocator& alloc, dh_json_value& out,
                   std::unique_lock<std::recursive_mutex>& lock) override {
        std::lock_guard guard(mutex);
        dh_db_event_node::subscribe(session, path, alloc, out, lock);
        read_into(path, detail::string_value(path, alloc), alloc, out);
        if (!value) return;
        dh_json_document doc = create_value_changed_event(std::string(path));
        read_into(path, dh_json_value("value"), doc.GetAllocator(), doc);
        send_event_to_session_impl(std::move(doc), true, session);
    }

    std::string get_info() override { return "config value (read,write,subscribe)"; }

    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info = dh_db_event_node::get_info(alloc);
        info.AddMember("type", "config param", alloc);
        info.AddMember("valueType", detail::string_value(value_type_name<T>(), alloc), alloc);
        info.AddMember("capabilities", detail::capabilities(alloc, true, true, true), alloc);
        std::lock_guard guard(meta_mutex);
        if (default_value) info.AddMember("defaultValue", to_json(*default_value, alloc), alloc);
        if (!std::holds_alternative<no_constraint>(constraint))
            info.AddMember("constraints", constraints_json(alloc), alloc);
        return info;
    }

    bool accesses_owner() override { return true; }

  private:
    static std::optional<T> initial_value(const std::function<T()>& initial) {
        if (!initial) return std::nullopt;
        try {
            T v = initial();
            // A NaN or infinite reading is no setting either.
            if constexpr (std::is_floating_point_v<T>)
                if (!std::isfinite(v)) return std::nullopt;
            return v;
        } catch (...) {
            return std::nullopt;
        }
    }

    bool withdraw_locked() {
        if (!value) return false;
        value.reset();
        dh_json_document doc = create_value_changed_event(get_path(0));
        doc.AddMember("value", dh_json_value(), doc.GetAllocator());
        send_event_impl(std::move(doc), false);
        return true;
    }

    // The read step shared by get and subscribe; the caller holds `mutex`. A
    // value filled at creation is reported once, at its first read.
    void read_into(const std::string& request_path, dh_json_value&& key, dh_json_allocator& alloc,
                   dh_json_value& target) {
        if (!value) {
            target.AddMember(key, dh_json_value(), alloc);
            return;
        }
        if (unconfirmed) {
            MSG_LOG(msg_log::warning, "config")
                << "Configuration parameter read before being set, path = " << request_path;
            unconfirmed = false;
        }
        target.AddMember(key, to_json(*value, alloc), alloc);
    }

    // The caller holds `meta_mutex`.
    dh_json_value constraints_json(dh_json_allocator& alloc) const {
        dh_json_value c(rapidjson::kObjectType);
        if (const auto* r = std::get_if<range>(&constraint)) {
            c.AddMember("min", to_json(r->min, alloc), alloc);
            c.AddMember("max", to_json(r->max, alloc), alloc);
        } else if (const auto* g = std::get_if<grid_range>(&constraint)) {
            c.AddMember("min", to_json(g->min, alloc), alloc);
            c.AddMember("max", to_json(g->max, alloc), alloc);
            c.AddMember("grid", to_json(g->grid, alloc), alloc);
        } else if (const auto* list = std::get_if<allowed_list>(&constraint)) {
            dh_json_value allowed(rapidjson::kArrayType);
            for (const T& v : *list) allowed.PushBack(to_json(v, alloc), alloc);
            c.AddMember("allowed", allowed, alloc);
        }
        return c;
    }

    std::mutex mutex;
    std::mutex meta_mutex;
    std::optional<T> value;
    std::weak_ptr<owner_type> owner;
    bool unconfirmed;
    bool written_ = false;
    bool measured_ = false;
    std::function<T()> reader_;
    std::function<void(const T&)> on_written_;
    std::optional<T> default_value;
    constraint_type constraint;
};

}  // namespace dh::api
