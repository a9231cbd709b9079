// Read-through values and commands: nodes bound at compile time to a member
// function of an owner object (a handler or a device).
//
//     volatile_value<&lumo_device_interface::get_gain>::create(db, "data/gain", device);
//     command<&kesta_device_handler::toggle_pin>::create(db, "command/reset", handler, addr);
//
// The owner class, the value type and, for commands, the argument and result
// types are deduced from the member-function pointer. Leading parameters (all
// parameters of a getter, all but the last of a command) are bound when the
// node is made and stored by value.
//
// Lanes: the server runs the operations of one owner one at a time, in the
// order they came. An owner whose functions use more than one device (a serial
// line and pins) names the lane of each function with a member template
//
//     template <auto F> std::weak_ptr<const void> lane_for() const;
//
// returning the identity of F's lane, or an empty pointer for the owner's own
// lane. Nodes take it when they are made, so a node cannot be left in the
// wrong lane by a step forgotten after its creation.
//
// Lifetime: nodes are owned by shared pointers (the database holds them) and
// keep their owner only weakly; once the owner is gone every call fails with
// -2 "Object has been removed" while the node stays in the database.
// Threading: these kinds hold no lock and no cached state, so get and run may
// run concurrently; serialising access to the device is the owner's business.
#pragma once

#include "common/dh_error.hh"
#include "framework/json_conversion.hh"
#include "platform/dh_api/dh_db.hh"

#include <rapidjson/document.h>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dh::api {

namespace detail {

template <typename F>
struct member_function_traits;

// QUALIFIERS stands where parentheses cannot.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DH_MEMBER_FUNCTION_TRAITS(QUALIFIERS)                     \
    template <typename R, typename C, typename... Args>           \
    struct member_function_traits<R (C::*)(Args...) QUALIFIERS> { \
        using owner_type = C;                                     \
        using result_type = R;                                    \
        using parameter_types = std::tuple<Args...>;              \
        static constexpr std::size_t arity = sizeof...(Args);     \
    };

DH_MEMBER_FUNCTION_TRAITS()
DH_MEMBER_FUNCTION_TRAITS(const)
DH_MEMBER_FUNCTION_TRAITS(noexcept)
DH_MEMBER_FUNCTION_TRAITS(const noexcept)
#undef DH_MEMBER_FUNCTION_TRAITS
// NOLINTEND(bugprone-macro-parentheses)

template <typename Tuple, typename Indices>
struct decayed_prefix;
template <typename Tuple, std::size_t... I>
struct decayed_prefix<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>...>;
};

// Throws -2 when the owner is gone; the strong reference lives as long as the
// caller keeps the result.
template <typename O>
std::shared_ptr<O> lock_owner(const std::weak_ptr<O>& owner) {
    auto strong = owner.lock();
    if (!strong) throw dh_error(-2, "Object has been removed");
    return strong;
}

// The lane of a node calling F of `owner`: what the owner names for F, else
// the owner itself.
template <auto F, typename O>
std::weak_ptr<const void> lane_of(const std::shared_ptr<O>& owner) {
    if constexpr (requires(const O& o) {
                      {
                          o.template lane_for<F>()
                          } -> std::convertible_to<std::weak_ptr<const void>>;
                  }) {
        if (owner) {
            std::weak_ptr<const void> lane = owner->template lane_for<F>();
            if (!lane.expired()) return lane;
        }
    }
    return owner;
}

inline rapidjson::Value string_value(const std::string& s,
                                     rapidjson::MemoryPoolAllocator<>& alloc) {
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

inline rapidjson::Value capabilities(rapidjson::MemoryPoolAllocator<>& alloc, bool read, bool write,
                                     bool subscribe) {
    rapidjson::Value caps(rapidjson::kObjectType);
    if (read) caps.AddMember("read", true, alloc);
    if (write) caps.AddMember("write", true, alloc);
    if (subscribe) caps.AddMember("subscribe", true, alloc);
    return caps;
}

// Calls f on obj with the bound arguments first, then `extra`.
template <auto f, typename O, typename Tuple, std::size_t... I, typename... Extra>
decltype(auto) invoke_bound(O& obj, const Tuple& bound, std::index_sequence<I...>,
                            const Extra&... extra) {
    return std::invoke(f, obj, std::get<I>(bound)..., extra...);
}

// Splits the path, adds the node under the parent part, returns it.
template <typename Node, typename... Args>
std::shared_ptr<Node> create_node(dh_db& db, const std::string& path, Args&&... args) {
    auto [name, parent] = dh_db::split_path(path);
    auto node = std::make_shared<Node>(name, std::forward<Args>(args)...);
    db.add_node(parent, node);
    return node;
}

}  // namespace detail

// What a getter G deduces to: the owner class O, the value type T (the result
// without reference and const) and the bound arguments (all parameters).
template <auto G>
struct getter_traits {
    using function_traits = detail::member_function_traits<decltype(G)>;
    using owner_type = typename function_traits::owner_type;
    using value_type = std::remove_cvref_t<typename function_traits::result_type>;
    using bound_args_type =
        typename detail::decayed_prefix<typename function_traits::parameter_types,
                                        std::make_index_sequence<function_traits::arity>>::type;
    static_assert(!std::is_void_v<value_type>, "a getter must return a value");
};

// What a command F deduces to: the owner O, the argument type A (the last
// parameter, by value or by const reference), the result type R and the bound
// arguments (the parameters before A).
template <auto F>
struct command_traits {
    using function_traits = detail::member_function_traits<decltype(F)>;
    static_assert(function_traits::arity >= 1, "a command takes an argument");
    using owner_type = typename function_traits::owner_type;
    using raw_argument_type =
        std::tuple_element_t<function_traits::arity - 1, typename function_traits::parameter_types>;
    static_assert(!std::is_reference_v<raw_argument_type> ||
                      std::is_const_v<std::remove_reference_t<raw_argument_type>>,
                  "a command's argument is taken by value or by const reference");
    using argument_type = std::remove_cvref_t<raw_argument_type>;
    using result_type = std::remove_cvref_t<typename function_traits::result_type>;
    static_assert(!std::is_void_v<result_type>, "a command returns its answer");
    using bound_args_type =
        typename detail::decayed_prefix<typename function_traits::parameter_types,
                                        std::make_index_sequence<function_traits::arity - 1>>::type;
};

// A node reading its value through getter G of its owner on request. B is
// dh_db_leaf_node or dh_db_event_node; the polled kinds build on the latter.
template <typename B, auto G>
class async_volatile_value : public B {
  public:
    using traits = getter_traits<G>;
    using owner_type = typename traits::owner_type;
    using value_type = typename traits::value_type;
    using bound_args_type = typename traits::bound_args_type;

    template <typename... Xs>
    requires std::is_constructible_v<bound_args_type, Xs&&...> async_volatile_value(
        const std::string& name, std::shared_ptr<owner_type> owner_, Xs&&... bound)
        : B(name), owner(owner_), bound_args(std::forward<Xs>(bound)...) {
        this->set_owner_identity(detail::lane_of<G>(owner_));
    }

    // The base's members, "valueType", "capabilities": {"read": true}.
    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info = B::get_info(alloc);
        info.AddMember("valueType", detail::string_value(value_type_name<value_type>(), alloc),
                       alloc);
        info.AddMember("capabilities", detail::capabilities(alloc, true, false, false), alloc);
        return info;
    }
    using B::get_info;

    bool accesses_owner() override { return true; }

  protected:
    // The guarded owner call: -2 when the owner is gone, float results checked
    // for NaN and infinity.
    value_type call_owner() const {
        const auto strong = detail::lock_owner(owner);
        value_type v = detail::invoke_bound<G>(
            *strong, bound_args, std::make_index_sequence<std::tuple_size_v<bound_args_type>>{});
        check_result(*this, v);
        return v;
    }

    std::weak_ptr<owner_type> owner;
    bound_args_type bound_args;
};

// A read-only node calling its owner's getter on every get; nothing is
// cached.
template <auto G>
class volatile_value : public async_volatile_value<dh_db_leaf_node, G> {
    using base = async_volatile_value<dh_db_leaf_node, G>;

  public:
    using base::base;
    using typename base::bound_args_type;
    using typename base::owner_type;
    using typename base::value_type;

    template <typename... Xs>
    static std::shared_ptr<volatile_value> create(dh_db& db, const std::string& path,
                                                  std::shared_ptr<owner_type> owner,
                                                  Xs&&... bound) {
        return detail::create_node<volatile_value>(db, path, std::move(owner),
                                                   std::forward<Xs>(bound)...);
    }

    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override {
        const value_type v = this->call_owner();
        out.AddMember(detail::string_value(path, alloc), to_json(v, alloc), alloc);
    }

    std::string get_info() override { return "volatile value (read)"; }

    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info = base::get_info(alloc);
        info.AddMember("type", "volatile value", alloc);
        return info;
    }

    bool accesses_owner() override { return true; }
};

// A write-only node running its owner's function F with the converted
// argument and answering with the function's result.
template <auto F>
class command : public dh_db_leaf_node {
  public:
    using traits = command_traits<F>;
    using owner_type = typename traits::owner_type;
    using argument_type = typename traits::argument_type;
    using result_type = typename traits::result_type;
    using bound_args_type = typename traits::bound_args_type;

    template <typename... Xs>
    requires std::is_constructible_v<bound_args_type, Xs&&...> command(
        const std::string& name, std::shared_ptr<owner_type> owner_, Xs&&... bound)
        : dh_db_leaf_node(name), owner(owner_), bound_args(std::forward<Xs>(bound)...) {
        set_owner_identity(detail::lane_of<F>(owner_));
    }

    template <typename... Xs>
    static std::shared_ptr<command> create(dh_db& db, const std::string& path,
                                           std::shared_ptr<owner_type> owner, Xs&&... bound) {
        return detail::create_node<command>(db, path, std::move(owner), std::forward<Xs>(bound)...);
    }

    void run(const std::string& path, const dh_json_value& arg, dh_json_allocator& alloc,
             dh_json_value& out) override {
        // Converted first: a wrong JSON type never reaches the owner.
        const argument_type a = from_json<argument_type>(arg);
        const result_type r = call_owner(a);
        out.AddMember(detail::string_value(path, alloc), to_json(r, alloc), alloc);
    }

    std::string get_info() override { return "command value returning response (write)"; }

    // A fresh object: the base's members are not part of a command's
    // description.
    dh_json_value get_info(dh_json_allocator& alloc) override {
        dh_json_value info(rapidjson::kObjectType);
        info.AddMember("type", "command", alloc);
        info.AddMember("valueType", detail::string_value(value_type_name<argument_type>(), alloc),
                       alloc);
        info.AddMember("returnType", detail::string_value(value_type_name<result_type>(), alloc),
                       alloc);
        info.AddMember("capabilities", detail::capabilities(alloc, false, true, false), alloc);
        return info;
    }

    bool accesses_owner() override { return true; }
    bool write_returns_response() const override { return true; }

  protected:
    result_type call_owner(const argument_type& a) const {
        const auto strong = detail::lock_owner(owner);
        return detail::invoke_bound<F>(
            *strong, bound_args, std::make_index_sequence<std::tuple_size_v<bound_args_type>>{}, a);
    }

    std::weak_ptr<owner_type> owner;
    bound_args_type bound_args;
};

}  // namespace dh::api
