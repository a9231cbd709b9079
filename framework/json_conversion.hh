// Conversions between node value types and JSON values, the type texts used
// in node descriptions and conversion errors, and the floating-point checks.
//
// Value types in use: bool, float, double, unsigned int and std::string.
// Every function here is stateless and thread-safe.
#pragma once

#include "common/dh_error.hh"

#include <cxxabi.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace dh::api {

namespace detail {

inline constexpr double float_max = static_cast<double>(std::numeric_limits<float>::max());

template <typename T>
inline constexpr bool dependent_false = false;

inline std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    if (status != 0 || !name) return mangled;
    return name.get();
}

// The number as a double when the conversion loses nothing; false otherwise.
inline bool number_to_double(const rapidjson::Value& v, double& out) {
    if (!v.IsNumber()) return false;
    if (v.IsUint() || v.IsInt() || v.IsDouble()) {
        out = v.GetDouble();
        return true;
    }
    if (v.IsUint64()) {
        const std::uint64_t u = v.GetUint64();
        const double d = static_cast<double>(u);
        // 2^64 itself does not convert back.
        if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != u) return false;
        out = d;
        return true;
    }
    if (v.IsInt64()) {
        const std::int64_t i = v.GetInt64();
        const double d = static_cast<double>(i);
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0 ||
            static_cast<std::int64_t>(d) != i)
            return false;
        out = d;
        return true;
    }
    return false;
}

}  // namespace detail

// The JSON type text of a value, as conversion errors report it.
inline const char* json_type_name(const rapidjson::Value& v) {
    if (v.IsNull()) return "null";
    if (v.IsBool()) return "bool";
    if (v.IsObject()) return "object";
    if (v.IsArray()) return "array";
    if (v.IsString()) return "string";
    if (v.IsUint()) return "32-bit unsigned integer";
    if (v.IsInt()) return "32-bit signed integer";
    if (v.IsUint64()) return "64-bit unsigned integer";
    if (v.IsInt64()) return "64-bit signed integer";
    if (v.IsDouble()) return std::fabs(v.GetDouble()) <= detail::float_max ? "float" : "double";
    return "unknown";
}

// The type text of T in descriptions and conversion errors: "string" for
// std::string, else the demangled name of typeid(T) ("float", "unsigned int",
// "std::equal_to<bool>"), or the mangled name when demangling fails. Computed
// once per type.
template <typename T>
const std::string& value_type_name() {
    static const std::string name = [] {
        if constexpr (std::is_same_v<T, std::string>)
            return std::string("string");
        else
            return detail::demangle(typeid(T).name());
    }();
    return name;
}

// Converts a JSON value to T; a value of the wrong JSON type throws
// json_value_conversion_error. A std::string takes any value: a JSON string
// gives its characters, anything else its compact JSON text.
template <typename T>
T from_json(const rapidjson::Value& v) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.IsBool()) throw json_value_conversion_error("bool", json_type_name(v));
        return v.GetBool();
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        double d = 0;
        if (!detail::number_to_double(v, d))
            throw json_value_conversion_error(std::is_same_v<T, float> ? "float" : "double",
                                              json_type_name(v));
        // Narrowing to float turns magnitudes beyond its range into infinity;
        // callers that care apply check_float_argument.
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        if (!v.IsUint()) throw json_value_conversion_error("unsigned int", json_type_name(v));
        return v.GetUint();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        v.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    } else {
        static_assert(detail::dependent_false<T>, "no JSON conversion for this type");
    }
}

// A JSON value holding v (null for a NaN or infinite float); strings are
// copied into `alloc`.
template <typename T>
rapidjson::Value to_json(const T& v, rapidjson::MemoryPoolAllocator<>& alloc) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        // JSON has no NaN or infinity: such a value is written as null.
        rapidjson::Value out;
        if (std::isfinite(v)) out.SetDouble(static_cast<double>(v));
        return out;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, unsigned int> ||
                         std::is_same_v<T, int> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, std::int64_t>) {
        return rapidjson::Value(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return rapidjson::Value(v.data(), static_cast<rapidjson::SizeType>(v.size()), alloc);
    } else {
        static_assert(detail::dependent_false<T>, "no JSON conversion for this type");
    }
}

// Checks a getter's result before it leaves a node: a float that is NaN or
// beyond the float range throws -61 naming the node's full path. Other types
// pass unchanged.
template <typename Node, typename T>
const T& check_result(const Node& node, const T& value) {
    if constexpr (std::is_same_v<T, float>) {
        if (std::isnan(value))
            throw dh_error(-61, "Value returned for path " + node.get_path(0) + " is NaN.");
        if (std::fabs(static_cast<double>(value)) > detail::float_max)
            throw dh_error(-61, "Value returned for path " + node.get_path(0) + " is infinite.");
    }
    return value;
}

// Checks a floating argument before it reaches an owner or a node's state.
inline void check_float_argument(double value) {
    if (std::isnan(value)) throw dh_error(-61, "Argument value is NaN.");
    if (std::fabs(value) > detail::float_max) throw dh_error(-61, "Argument value is infinite.");
}

}  // namespace dh::api
