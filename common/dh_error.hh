// Error values of the device handlers and the mapping of foreign exceptions.
#pragma once

#include <rapidjson/document.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace dh::api {

// The system's error value: a signed code (a negated errno where one fits:
// -2 owner gone, -5 module or serial failure, -22 bad argument, -61 no or
// invalid value; -1 other failures) and a message.
class dh_error : public std::exception {
  public:
    dh_error(int code_, std::string message_) : code(code_), message(std::move(message_)) {}

    const char* what() const noexcept override { return message.c_str(); }

    int code;
    std::string message;
};

// Error type a client library may throw; accepted by to_dh_error.
class dh_client_exception {
  public:
    dh_client_exception(int code_, std::string message_)
        : code(code_), message(std::move(message_)) {}

    int code;
    std::string message;
};

// A JSON value of the wrong type. Deliberately not a std::exception; both
// texts point at static strings.
class json_value_conversion_error {
  public:
    json_value_conversion_error(const char* expected_, const char* actual_) noexcept
        : expected(expected_), actual(actual_) {}

    const char* const expected;
    const char* const actual;
};

// Code of the error a node raises for an operation it does not support.
inline constexpr int operation_not_supported_code = -95;  // -EOPNOTSUPP

// Turns the exception currently being handled into a dh_error. Must be called
// from inside a catch block.
inline dh_error to_dh_error() {
    try {
        throw;
    } catch (const dh_error& e) {
        return dh_error(e.code, e.what());
    } catch (const dh_client_exception& e) {
        return dh_error(e.code, e.message);
    } catch (const std::system_error& e) {
        return dh_error(e.code().value(), std::string("System error (") + e.what() + ")");
    } catch (const std::runtime_error& e) {
        return dh_error(-1, std::string("Runtime error (") + e.what() + ")");
    } catch (const std::logic_error& e) {
        return dh_error(-1, std::string("Logic error (") + e.what() + ")");
    } catch (const std::exception& e) {
        return dh_error(-1, std::string("Generic error (") + e.what() + ")");
    } catch (...) {
        return dh_error(-1, "Unknown error");
    }
}

// Same, for a stored exception.
inline dh_error to_dh_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return to_dh_error();
    }
}

// {"code": code, "message": message}
template <typename Allocator>
rapidjson::GenericValue<rapidjson::UTF8<>, Allocator> error_info(const dh_error& error,
                                                                 Allocator& alloc) {
    rapidjson::GenericValue<rapidjson::UTF8<>, Allocator> v(rapidjson::kObjectType);
    v.AddMember("code", rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>(error.code), alloc);
    v.AddMember(
        "message",
        rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>(
            error.message.data(), static_cast<rapidjson::SizeType>(error.message.size()), alloc),
        alloc);
    return v;
}

}  // namespace dh::api
