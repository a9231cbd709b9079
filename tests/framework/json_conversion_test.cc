#include "framework/json_conversion.hh"

#include "tests/framework/test_support.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace dh::api;
using fw_test::expect_conversion_error;
using fw_test::expect_dh_error;
using fw_test::parse;

namespace {

struct type_case {
    const char* json;
    const char* text;
};

TEST(JsonTypeName, TextsFollowTheStorageOfTheValue) {
    const std::vector<type_case> cases = {
        {"null", "null"},
        {"true", "bool"},
        {"false", "bool"},
        {"{}", "object"},
        {"[]", "array"},
        {"\"x\"", "string"},
        {"0", "32-bit unsigned integer"},
        {"4294967295", "32-bit unsigned integer"},
        {"-3", "32-bit signed integer"},
        {"-2147483648", "32-bit signed integer"},
        {"4294967296", "64-bit unsigned integer"},
        {"18446744073709551615", "64-bit unsigned integer"},
        {"-2147483649", "64-bit signed integer"},
        {"-4294967296", "64-bit signed integer"},
        {"2.5", "float"},
        {"-2.5", "float"},
        {"3.0", "float"},
        {"1e38", "float"},
        {"3.4028234e38", "float"},
        {"1e39", "double"},
        {"-1e39", "double"},
    };
    for (const auto& c : cases) EXPECT_STREQ(json_type_name(parse(c.json)), c.text) << c.json;
}

TEST(ValueTypeName, TextsOfTheValueTypes) {
    EXPECT_EQ(value_type_name<bool>(), "bool");
    EXPECT_EQ(value_type_name<float>(), "float");
    EXPECT_EQ(value_type_name<double>(), "double");
    EXPECT_EQ(value_type_name<unsigned int>(), "unsigned int");
    EXPECT_EQ(value_type_name<std::string>(), "string");
    EXPECT_EQ(value_type_name<std::equal_to<unsigned int>>(), "std::equal_to<unsigned int>");
    EXPECT_EQ(value_type_name<std::equal_to<bool>>(), "std::equal_to<bool>");
}

TEST(FromJson, BoolTakesOnlyTrueAndFalse) {
    EXPECT_TRUE(from_json<bool>(parse("true")));
    EXPECT_FALSE(from_json<bool>(parse("false")));
    const std::vector<type_case> refused = {
        {"1", "32-bit unsigned integer"},
        {"0", "32-bit unsigned integer"},
        {"\"true\"", "string"},
        {"null", "null"},
        {"1.0", "float"},
        {"{}", "object"},
    };
    for (const auto& c : refused)
        expect_conversion_error([&] { from_json<bool>(parse(c.json)); }, "bool", c.text);
}

TEST(FromJson, FloatTakesNumbersADoubleHoldsExactly) {
    struct accepted {
        const char* json;
        float value;
    };
    const std::vector<accepted> cases = {
        {"3", 3.0f},
        {"-3", -3.0f},
        {"0.5", 0.5f},
        {"4294967296", 4294967296.0f},
        {"9007199254740992", 9007199254740992.0f},          // 2^53
        {"-9223372036854775808", -9223372036854775808.0f},  // -2^63
        {"-1e10", -1e10f},
    };
    for (const auto& c : cases) EXPECT_EQ(from_json<float>(parse(c.json)), c.value) << c.json;

    // Beyond the float range the narrowing gives infinity; callers reject it.
    EXPECT_TRUE(std::isinf(from_json<float>(parse("1e300"))));
    EXPECT_TRUE(std::isinf(from_json<float>(parse("-1e300"))));

    const std::vector<type_case> refused = {
        {"9007199254740993", "64-bit unsigned integer"},      // 2^53 + 1
        {"18446744073709551615", "64-bit unsigned integer"},  // rounds to 2^64
        {"-9007199254740993", "64-bit signed integer"},
        {"true", "bool"},
        {"\"1.5\"", "string"},
        {"null", "null"},
        {"[1]", "array"},
    };
    for (const auto& c : refused)
        expect_conversion_error([&] { from_json<float>(parse(c.json)); }, "float", c.text);
}

TEST(FromJson, StringTakesAnyValue) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"\"N\"", "N"},
        {"5", "5"},
        {"7.5", "7.5"},
        {"true", "true"},
        {"null", "null"},
        {"{ \"a\" : 1 }", "{\"a\":1}"},
        {"[1, \"b\"]", "[1,\"b\"]"},
        {"-3", "-3"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(from_json<std::string>(parse(json)), text);
    // The stored length counts, not the first NUL.
    EXPECT_EQ(from_json<std::string>(parse("\"a\\u0000b\"")), std::string("a\0b", 3));
}

TEST(ToJson, ValuesKeepTheirTypes) {
    rapidjson::Document doc;
    auto& a = doc.GetAllocator();
    EXPECT_EQ(dh_json_to_string(to_json(true, a)), "true");
    EXPECT_EQ(dh_json_to_string(to_json(false, a)), "false");
    // A float is widened, not rounded to its shortest decimal text.
    EXPECT_EQ(to_json(0.2f, a).GetDouble(), 0.20000000298023224);
    EXPECT_EQ(parse(dh_json_to_string(to_json(0.2f, a))).GetDouble(), 0.20000000298023224);
    EXPECT_EQ(dh_json_to_string(to_json(0.2, a)), "0.2");
    EXPECT_TRUE(to_json(3.0f, a).IsDouble());
    const auto u = to_json(7u, a);
    EXPECT_TRUE(u.IsUint());
    EXPECT_EQ(u.GetUint(), 7u);
    rapidjson::Value s;
    {
        std::string text = "los \"A\"";
        s = to_json(text, a);
    }  // the value owns a copy
    EXPECT_EQ(dh_json_to_string(s), "\"los \\\"A\\\"\"");
}

TEST(ToJson, RoundTripsThroughFromJson) {
    rapidjson::Document doc;
    auto& a = doc.GetAllocator();
    EXPECT_EQ(from_json<float>(to_json(17.5f, a)), 17.5f);
    EXPECT_EQ(from_json<float>(to_json(-0.1f, a)), -0.1f);
    EXPECT_EQ(from_json<std::string>(to_json(std::string("A"), a)), "A");
    EXPECT_EQ(from_json<bool>(to_json(true, a)), true);
}

struct named_node {
    std::string get_path(unsigned int) const { return "data/photodiode/input/power"; }
};

TEST(FloatChecks, ResultsNameThePath) {
    const named_node node;
    const float inf = std::numeric_limits<float>::infinity();
    expect_dh_error([&] { check_result(node, std::numeric_limits<float>::quiet_NaN()); }, -61,
                    "Value returned for path data/photodiode/input/power is NaN.");
    expect_dh_error([&] { check_result(node, inf); }, -61,
                    "Value returned for path data/photodiode/input/power is infinite.");
    expect_dh_error([&] { check_result(node, -inf); }, -61,
                    "Value returned for path data/photodiode/input/power is infinite.");
    EXPECT_EQ(check_result(node, std::numeric_limits<float>::max()),
              std::numeric_limits<float>::max());
    EXPECT_EQ(check_result(node, -0.0f), 0.0f);
    // Only floats are checked.
    EXPECT_TRUE(std::isnan(check_result(node, std::numeric_limits<double>::quiet_NaN())));
}

TEST(FloatChecks, Arguments) {
    expect_dh_error([] { check_float_argument(std::nan("")); }, -61, "Argument value is NaN.");
    for (double v : {std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e39, -1e39})
        expect_dh_error([v] { check_float_argument(v); }, -61, "Argument value is infinite.");
    EXPECT_NO_THROW(check_float_argument(std::numeric_limits<float>::max()));
    EXPECT_NO_THROW(check_float_argument(-17.5));
}

TEST(ToDhError, MapsEachKindOfException) {
    struct mapping {
        std::function<void()> thrower;
        int code;
        std::string message;
    };
    const std::system_error sys(std::make_error_code(std::errc::io_error), "read");
    const std::vector<mapping> cases = {
        {[] { throw dh_error(-5, "Command failed"); }, -5, "Command failed"},
        {[] { throw dh_client_exception(-22, "bad"); }, -22, "bad"},
        {[&] { throw sys; }, 5, std::string("System error (") + sys.what() + ")"},
        {[] { throw std::runtime_error("late"); }, -1, "Runtime error (late)"},
        {[] { throw std::out_of_range("index 4"); }, -1, "Logic error (index 4)"},
        {[] { throw std::bad_alloc(); }, -1,
         std::string("Generic error (") + std::bad_alloc().what() + ")"},
        {[] { throw 42; }, -1, "Unknown error"},
    };
    for (const auto& c : cases) {
        try {
            c.thrower();
            ADD_FAILURE() << "thrower did not throw";
        } catch (...) {
            const dh_error e = to_dh_error();
            EXPECT_EQ(e.code, c.code) << c.message;
            EXPECT_EQ(e.message, c.message);
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
        std::exception_ptr stored;
        try {
            c.thrower();
        } catch (...) {
            stored = std::current_exception();
        }
        const dh_error e = to_dh_error(stored);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
}

TEST(ErrorInfo, CodeAndMessage) {
    rapidjson::Document doc;
    EXPECT_EQ(
        dh_json_to_string(error_info(dh_error(-2, "Object has been removed"), doc.GetAllocator())),
        R"({"code":-2,"message":"Object has been removed"})");
}

}  // namespace
