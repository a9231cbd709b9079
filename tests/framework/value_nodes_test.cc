/*
 * Checks nodes that are built from a pointer to a member function: volatile values, which call a
 * getter on each get, and commands, which convert a JSON argument and call a method on run. Owner,
 * value, argument and bound types are all deduced from that pointer, and the static assertions pin
 * them down at compile time. The tests create nodes in a database over fake owners, call get or
 * run, and compare the JSON answer with what the owner recorded. They also cover owners that are
 * gone, arguments of the wrong type, failed creation and the descriptions.
 */
#include "framework/value_nodes.hh"

#include "tests/framework/test_support.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

using namespace dh::api;
using fw_test::expect_conversion_error;
using fw_test::expect_dh_error;
using fw_test::get_text;
using fw_test::info_text;
using fw_test::parse;

namespace {

// A type of its own, not a plain number, so the tests show that a bound argument may be any
// copyable struct.
struct pin_addr {
    unsigned int line;
};

// Nodes made from pointers to these pure virtual methods must end up in the override of the object
// they are given.
class device_base {
  public:
    virtual ~device_base() = default;
    virtual float get_gain() = 0;
    virtual bool boot_device(bool) = 0;
};

class fake_device : public device_base {
  public:
    float get_gain() override {
        ++gain_reads;
        return gain;
    }
    bool boot_device(bool v) override {
        ++boot_calls;
        return v;
    }
    // Returns a const reference and is noexcept on purpose: the deduced value type must still be
    // plain std::string.
    const std::string& get_status() const noexcept { return status; }
    std::string set_mode(const std::string& mode) { return "mode " + mode; }
    unsigned int get_throwing() { throw std::out_of_range("no such register"); }

    float gain = 17.5f;
    int gain_reads = 0;
    int boot_calls = 0;
    std::string status = "ok";
};

class pin_handler {
  public:
    bool get_pin(pin_addr addr) {
        reads.push_back(addr.line);
        return addr.line == 3;
    }
    bool toggle_pin(pin_addr addr, bool value) {
        toggles.emplace_back(addr.line, value);
        return value;
    }
    unsigned int scaled(unsigned int factor, const std::string& unit, float x) {
        last_unit = unit;
        // The cast cuts off the fraction: factor 4 and x 2.5 give 4 * 2 = 8.
        return factor * static_cast<unsigned int>(x);
    }

    std::vector<unsigned int> reads;
    std::vector<std::pair<unsigned int, bool>> toggles;
    std::string last_unit;
};

// Deduced types.
using gain_node = volatile_value<&device_base::get_gain>;
static_assert(std::is_same_v<gain_node::owner_type, device_base>);
static_assert(std::is_same_v<gain_node::value_type, float>);
static_assert(std::is_same_v<gain_node::bound_args_type, std::tuple<>>);
using status_node = volatile_value<&fake_device::get_status>;
static_assert(std::is_same_v<status_node::owner_type, fake_device>);
static_assert(std::is_same_v<status_node::value_type, std::string>);
using pin_node = volatile_value<&pin_handler::get_pin>;
static_assert(std::is_same_v<pin_node::value_type, bool>);
static_assert(std::is_same_v<pin_node::bound_args_type, std::tuple<pin_addr>>);
using reset_node = command<&pin_handler::toggle_pin>;
// The last parameter is the one a command takes from its caller; the parameters before it are
// bound at creation, here the pin_addr.
static_assert(std::is_same_v<reset_node::owner_type, pin_handler>);
static_assert(std::is_same_v<reset_node::argument_type, bool>);
static_assert(std::is_same_v<reset_node::result_type, bool>);
static_assert(std::is_same_v<reset_node::bound_args_type, std::tuple<pin_addr>>);
using mode_node = command<&fake_device::set_mode>;
static_assert(std::is_same_v<mode_node::argument_type, std::string>);
static_assert(std::is_same_v<mode_node::result_type, std::string>);
static_assert(std::is_same_v<mode_node::bound_args_type, std::tuple<>>);
using scaled_node = command<&pin_handler::scaled>;
static_assert(std::is_same_v<scaled_node::argument_type, float>);
static_assert(std::is_same_v<scaled_node::result_type, unsigned int>);
// The const std::string& parameter is stored as a std::string of its own, so the node does not
// depend on the caller's string.
static_assert(std::is_same_v<scaled_node::bound_args_type, std::tuple<unsigned int, std::string>>);

std::string run_text(dh_db_leaf_node& node, const std::string& path, const std::string& arg) {
    // doc only lends its allocator and is declared before out, so the memory behind out lives
    // until the text has been made.
    rapidjson::Document doc;
    rapidjson::Value out(rapidjson::kObjectType);
    node.run(path, parse(arg), doc.GetAllocator(), out);
    return dh_json_to_string(out);
}

TEST(VolatileValue, ReadsThroughTheOverrideOnEveryGet) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto node = gain_node::create(db, "data/gain", device);
    EXPECT_EQ(db.find_node("data/gain"), node);
    EXPECT_EQ(node->get_path(0), "data/gain");
    EXPECT_EQ(device.use_count(), 1) << "the node must hold its owner weakly";

    EXPECT_EQ(get_text(*node, "data/gain"), R"({"data/gain":17.5})");
    device->gain = 0.2f;
    // 0.2f has no exact binary form, and widening it to double shows the digits the float really
    // holds.
    EXPECT_EQ(parse(get_text(*node, "data/gain"))["data/gain"].GetDouble(), 0.20000000298023224);
    // Two gets, two reads: the value is fetched anew and not cached.
    EXPECT_EQ(device->gain_reads, 2);

    auto status = status_node::create(db, "data/moduleStatus", device);
    EXPECT_EQ(get_text(*status, "data/moduleStatus"), R"({"data/moduleStatus":"ok"})");
}

TEST(VolatileValue, FloatResultsAreChecked) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto node = gain_node::create(db, "data/photodiode/input/power", device);
    device->gain = std::numeric_limits<float>::infinity();
    expect_dh_error([&] { get_text(*node, "data/photodiode/input/power"); }, -61,
                    "Value returned for path data/photodiode/input/power is infinite.");
    device->gain = std::numeric_limits<float>::quiet_NaN();
    expect_dh_error([&] { get_text(*node, "data/photodiode/input/power"); }, -61,
                    "Value returned for path data/photodiode/input/power is NaN.");
}

TEST(VolatileValue, OwnerExceptionsPassUnchanged) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto node = volatile_value<&fake_device::get_throwing>::create(db, "data/x", device);
    // The owner's std::out_of_range reaches the caller of get as it is, and is not turned into a
    // dh_error.
    EXPECT_THROW(get_text(*node, "data/x"), std::out_of_range);
}

TEST(BoundArguments, AreStoredAndPassedFirst) {
    dh_db db;
    auto handler = std::make_shared<pin_handler>();
    auto level = pin_node::create(db, "data/reset", handler, pin_addr{3});
    auto reset = reset_node::create(db, "command/reset", handler, pin_addr{0});
    // factor and unit are bound here, and run supplies only x.
    auto scaled = scaled_node::create(db, "command/scaled", handler, 4u, std::string("mV"));

    EXPECT_EQ(get_text(*level, "data/reset"), R"({"data/reset":true})");
    EXPECT_EQ(run_text(*reset, "command/reset", "true"), R"({"command/reset":true})");
    EXPECT_EQ(run_text(*reset, "command/reset", "false"), R"({"command/reset":false})");
    EXPECT_EQ(run_text(*scaled, "command/scaled", "2.5"), R"({"command/scaled":8})");

    EXPECT_EQ(handler->reads, std::vector<unsigned int>{3});
    EXPECT_EQ(handler->toggles,
              (std::vector<std::pair<unsigned int, bool>>{{0, true}, {0, false}}));
    EXPECT_EQ(handler->last_unit, "mV");
}

TEST(OwnerGone, GetAndRunFailWhileTheNodesStay) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto gain = gain_node::create(db, "data/gain", device);
    auto reboot = command<&device_base::boot_device>::create(db, "command/reboot", device);
    // This was the last strong reference, so the device is destroyed while both nodes stay in the
    // database.
    device.reset();
    expect_dh_error([&] { get_text(*gain, "data/gain"); }, -2, "Object has been removed");
    expect_dh_error([&] { run_text(*reboot, "command/reboot", "true"); }, -2,
                    "Object has been removed");
    EXPECT_EQ(db.find_node("data/gain"), gain);
    EXPECT_EQ(db.find_node("command/reboot"), reboot);
}

TEST(Command, RunsTheOverrideAndAnswersWithItsResult) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto reboot = command<&device_base::boot_device>::create(db, "command/reboot", device);
    EXPECT_EQ(run_text(*reboot, "command/reboot", "true"), R"({"command/reboot":true})");
    EXPECT_EQ(device->boot_calls, 1);
    auto mode = mode_node::create(db, "command/mode", device);
    // The JSON number 5 is accepted for a string argument and arrives as "5"; the bool argument
    // tested next is strict about its type.
    EXPECT_EQ(run_text(*mode, "command/mode", "5"), R"({"command/mode":"mode 5"})");
}

TEST(Command, WrongArgumentTypeNeverReachesTheOwner) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto reboot = command<&device_base::boot_device>::create(db, "command/reboot", device);
    // Even 1 is refused as a bool. The second text is the type the error must name, and it depends
    // on the value: 1 is unsigned, -1 is signed.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"1", "32-bit unsigned integer"}, {"\"true\"", "string"}, {"null", "null"},
        {"-1", "32-bit signed integer"},  {"{}", "object"},
    };
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    for (const auto& c : cases)
        expect_conversion_error([&] { run_text(*reboot, "command/reboot", c.first); }, "bool",
                                c.second);
    EXPECT_EQ(device->boot_calls, 0);

    // The argument is converted before the owner is looked at.
    device.reset();
    // The owner is gone, yet the conversion error comes first and not code -2.
    expect_conversion_error([&] { run_text(*reboot, "command/reboot", "1"); }, "bool",
                            "32-bit unsigned integer");
}

TEST(Create, FailureAddsNothing) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto first = gain_node::create(db, "data/gain", device);
    expect_dh_error([&] { gain_node::create(db, "data/gain", device); }, -17,
                    "Node already exists: data/gain");
    EXPECT_EQ(db.find_node("data/gain"), first);
    // The empty part between the two slashes makes the path invalid, which is reported with -22,
    // unlike the -17 for a name already taken.
    expect_dh_error([&] { gain_node::create(db, "data//gain", device); }, -22,
                    "Invalid node path: data//gain");
    EXPECT_EQ(db.list_nodes("").size(), 1u);
}

TEST(Descriptions, ShapesOfTheCoreKinds) {
    dh_db db;
    auto device = std::make_shared<fake_device>();
    auto gain = gain_node::create(db, "data/gain", device);
    auto reboot = command<&device_base::boot_device>::create(db, "command/reboot", device);
    // The same getter wrapper is put on two different bases. On the leaf node the description has
    // no subscribers member, on the event node it has one, but neither claims the subscribe
    // capability.
    auto plain = std::make_shared<async_volatile_value<dh_db_leaf_node, &fake_device::get_status>>(
        "status", device);
    db.add_node("data", plain);
    auto evented = std::make_shared<async_volatile_value<dh_db_event_node, &device_base::get_gain>>(
        "power", device);
    db.add_node("data", evented);

    EXPECT_EQ(info_text(*gain),
              R"({"path":"data/gain","valueType":"float","capabilities":{"read":true},)"
              R"("type":"volatile value"})");
    // For a command, valueType is the argument's type and returnType the result's; the path is not
    // part of the description.
    EXPECT_EQ(info_text(*reboot), R"({"type":"command","valueType":"bool","returnType":"bool",)"
                                  R"("capabilities":{"write":true}})");
    EXPECT_EQ(info_text(*plain),
              R"({"path":"data/status","valueType":"string","capabilities":{"read":true}})");
    EXPECT_EQ(info_text(*evented), R"({"path":"data/power","subscribers":0,"valueType":"float",)"
                                   R"("capabilities":{"read":true}})");

    EXPECT_EQ(gain->get_info(), "volatile value (read)");
    EXPECT_EQ(reboot->get_info(), "command value returning response (write)");
    // The qualified call skips virtual dispatch, so this shows that the wrapper keeps the text of
    // its base.
    EXPECT_EQ(plain->get_info(), plain->dh_db_leaf_node::get_info());

    // The four pointers have different types, so the list type is spelled out to convert them to
    // the common base, and accesses_owner is called through it.
    for (dh_db_leaf_node* n : std::initializer_list<dh_db_leaf_node*>{gain.get(), reboot.get(),
                                                                      plain.get(), evented.get()})
        EXPECT_TRUE(n->accesses_owner()) << n->get_path(0);
    EXPECT_TRUE(reboot->write_returns_response());
    EXPECT_FALSE(gain->write_returns_response());
}

}  // namespace
