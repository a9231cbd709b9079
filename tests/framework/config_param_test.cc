#include "framework/config_param.hh"

#include "tests/framework/test_support.hh"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace dh::api;
using fw_test::expect_conversion_error;
using fw_test::expect_dh_error;
using fw_test::get_text;
using fw_test::info_text;
using fw_test::parse;
using fw_test::recording_session;
using fw_test::subscribe_text;

namespace {

class settings_device {
  public:
    virtual ~settings_device() = default;
    virtual void set_gain(float g) {
        if (fail) throw std::runtime_error("module busy");
        gains.push_back(g);
    }
    bool set_enable(bool e) {
        enables.push_back(e);
        return true;
    }
    void set_los_mode(const std::string& mode) { modes.push_back(mode); }

    bool fail = false;
    std::vector<float> gains;
    std::vector<bool> enables;
    std::vector<std::string> modes;
};

using gain_param = config_param<&settings_device::set_gain>;
using enable_param = config_param<&settings_device::set_enable>;
using mode_param = config_param<&settings_device::set_los_mode>;
static_assert(std::is_same_v<gain_param::value_type, float>);
static_assert(std::is_same_v<gain_param::owner_type, settings_device>);
static_assert(std::is_same_v<enable_param::value_type, bool>);
static_assert(std::is_same_v<mode_param::value_type, std::string>);

const std::string warning_text = "Configuration parameter read before being set, path = ";

void set_json(dh_db_leaf_node& node, const std::string& path, const char* json) {
    node.set(path, parse(json));
}

struct ConfigParam : ::testing::Test {
    dh_db db;
    std::shared_ptr<settings_device> device = std::make_shared<settings_device>();
    std::shared_ptr<recording_session> session = std::make_shared<recording_session>();
    msg_log::capture log;
};

TEST_F(ConfigParam, WithoutValueAnswersNullAndLogsNothing) {
    auto gain = gain_param::create(db, std::nullopt, "config/gain", device);
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":null})");
    EXPECT_EQ(subscribe_text(*gain, session, "config/gain"), R"({"config/gain":null})");
    EXPECT_EQ(session->count(), 0u) << "no initial event without a value";
    EXPECT_TRUE(log.records().empty());
}

// A reading that is NaN or infinite is no setting: the parameter starts
// without a value, as when the initial-value function throws.
TEST_F(ConfigParam, NonFiniteInitialReadingStartsWithoutAValue) {
    const float readings[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    int i = 0;
    for (const float reading : readings) {
        const std::string path = "config/gain" + std::to_string(i++);
        auto gain = gain_param::create(
            db, [reading] { return reading; }, path, device);
        EXPECT_EQ(get_text(*gain, path), "{\"" + path + "\":null}");
    }
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigParam, CreationValueWarnsAtTheFirstReadOnly) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":17.5})");
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":17.5})");
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, msg_log::warning);
    EXPECT_EQ(records[0].channel, "config");
    EXPECT_EQ(records[0].message, warning_text + "config/gain");
    EXPECT_TRUE(device->gains.empty()) << "creation never calls the setter";
}

TEST_F(ConfigParam, SubscribeSendsTheValueAndWarnsOnce) {
    auto mode = mode_param::create(db, std::string("N"), "config/losMode", device);
    EXPECT_EQ(subscribe_text(*mode, session, "config/losMode"), R"({"config/losMode":"N"})");
    EXPECT_EQ(session->texts(),
              std::vector<std::string>{
                  R"({"event":"valueChanged","path":"config/losMode","value":"N"})"});
    EXPECT_EQ(log.records("config").size(), 1u);
}

TEST_F(ConfigParam, AClientWriteDoesNotConfirmTheCreationValue) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    set_json(*gain, "config/gain", "18");
    get_text(*gain, "config/gain");
    get_text(*gain, "config/gain");
    auto records = log.records("config");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, warning_text + "config/gain");
}

TEST_F(ConfigParam, OnlyADifferentValueCallsTheSetterAndPublishes) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    subscribe_text(*gain, session, "config/gain");
    set_json(*gain, "config/gain", "17.5");
    set_json(*gain, "config/gain", "18");
    set_json(*gain, "config/gain", "18.0");
    EXPECT_EQ(device->gains, std::vector<float>{18.0f});
    EXPECT_EQ(session->texts(),
              (std::vector<std::string>{
                  R"({"event":"valueChanged","path":"config/gain","value":17.5})",
                  R"({"event":"valueChanged","path":"config/gain","seq":1,"value":18.0})",
              }));
    ASSERT_EQ(db.history_since(0, "config").size(), 1u);
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":18.0})");
}

TEST_F(ConfigParam, RefusedWritesChangeNothing) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    auto enable = enable_param::create(db, false, "config/enable", device);
    subscribe_text(*gain, session, "config/gain");
    subscribe_text(*enable, session, "config/enable");
    const std::size_t snapshots = session->count();

    expect_conversion_error([&] { set_json(*gain, "config/gain", "true"); }, "float", "bool");
    expect_conversion_error([&] { set_json(*gain, "config/gain", "\"18\""); }, "float", "string");
    expect_conversion_error([&] { set_json(*enable, "config/enable", "1"); }, "bool",
                            "32-bit unsigned integer");
    expect_dh_error([&] { set_json(*gain, "config/gain", "1e300"); }, -61,
                    "Argument value is infinite.");
    device->fail = true;
    EXPECT_THROW(set_json(*gain, "config/gain", "19"), std::runtime_error);

    EXPECT_TRUE(device->gains.empty());
    EXPECT_TRUE(device->enables.empty());
    EXPECT_EQ(session->count(), snapshots);
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":17.5})");
}

TEST_F(ConfigParam, OwnerGone) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    device.reset();
    set_json(*gain, "config/gain", "17.5");  // equal: the owner is not needed
    expect_dh_error([&] { set_json(*gain, "config/gain", "18"); }, -2, "Object has been removed");
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":17.5})");
}

TEST_F(ConfigParam, WorksOutsideADatabase) {
    auto gain = std::make_shared<gain_param>("gain", std::nullopt, device);
    subscribe_text(*gain, session, "gain");
    set_json(*gain, "gain", "18");
    EXPECT_EQ(device->gains, std::vector<float>{18.0f});
    EXPECT_EQ(
        session->texts(),
        std::vector<std::string>{R"({"event":"valueChanged","path":"gain","seq":0,"value":18.0})"});
}

TEST_F(ConfigParam, StringParameterTakesAnyJsonAndIgnoresTheAllowedList) {
    auto mode = mode_param::create(db, std::string("N"), "config/losMode", device);
    mode->set_allowed({"A", "N"});
    set_json(*mode, "config/losMode", "5");
    set_json(*mode, "config/losMode", "\"X\"");
    EXPECT_EQ(device->modes, (std::vector<std::string>{"5", "X"}));
    EXPECT_EQ(get_text(*mode, "config/losMode"), R"({"config/losMode":"X"})");
}

TEST_F(ConfigParam, ResetForgetsTheValueOnly) {
    auto enable = enable_param::create(db, std::nullopt, "config/enable", device);
    subscribe_text(*enable, session, "config/enable");
    set_json(*enable, "config/enable", "true");
    enable->reset();
    EXPECT_EQ(get_text(*enable, "config/enable"), R"({"config/enable":null})");
    set_json(*enable, "config/enable", "true");
    EXPECT_EQ(device->enables, (std::vector<bool>{true, true}));
    EXPECT_EQ(session->count(), 2u) << "reset sends nothing";
    EXPECT_TRUE(log.records().empty()) << "client values are never reported";
}

// An owner that lost its setting gets the stored value again, which a
// client's write of the same value could not give it (the comparison ends
// that write). Nothing is published: the value is the same.
TEST_F(ConfigParam, ReapplyCallsTheSetterWithTheStoredValueAndSendsNothing) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    auto enable = enable_param::create(db, std::nullopt, "config/enable", device);
    subscribe_text(*gain, session, "config/gain");
    set_json(*gain, "config/gain", "18");
    const std::size_t events = session->count();

    EXPECT_TRUE(gain->reapply());
    EXPECT_TRUE(enable->reapply()) << "nothing to give back";
    EXPECT_EQ(device->gains, (std::vector<float>{18.0f, 18.0f}));
    EXPECT_TRUE(device->enables.empty());
    EXPECT_EQ(session->count(), events);
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":18.0})");
    set_json(*gain, "config/gain", "18");
    EXPECT_EQ(device->gains.size(), 2u) << "an ordinary write of the same value still ends early";
}

// A value that could not be given back is no longer what the owner has: it
// is withdrawn (subscribers get null), so the next write of it goes through.
TEST_F(ConfigParam, FailedReapplyForgetsTheValueSoTheNextWriteReachesTheOwner) {
    auto gain = gain_param::create(db, std::nullopt, "config/gain", device);
    subscribe_text(*gain, session, "config/gain");
    set_json(*gain, "config/gain", "18");

    device->fail = true;
    EXPECT_FALSE(gain->reapply());
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":null})");
    ASSERT_EQ(session->count(), 2u);
    EXPECT_EQ(session->texts().back(),
              R"({"event":"valueChanged","path":"config/gain","seq":2,"value":null})");
    auto records = log.records("config");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, msg_log::error);
    EXPECT_EQ(records[0].message,
              "Configuration parameter not written back, value forgotten, path = config/gain: "
              "module busy");

    device->fail = false;
    set_json(*gain, "config/gain", "18");
    EXPECT_EQ(device->gains, (std::vector<float>{18.0f, 18.0f}));
    EXPECT_EQ(session->count(), 3u);
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":18.0})");
}

TEST_F(ConfigParam, ReapplyWithTheOwnerGoneForgetsTheValue) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    device.reset();
    EXPECT_FALSE(gain->reapply());
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":null})");
    auto records = log.records("config");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "Configuration parameter not written back, value forgotten, path = config/gain: "
              "Object has been removed (code -2)");
}

// A value read from the owner at creation can be read again (an owner that
// restarted); it is published when it changed and withdrawn, with an event,
// when there is no reading. Only a write or assume() makes it written.
TEST_F(ConfigParam, RereadTakesTheOwnersReadingAgain) {
    float reading = 20.0f;
    bool fails = false;
    auto gain = gain_param::create(
        db,
        [&] {
            if (fails) throw std::runtime_error("no answer");
            return reading;
        },
        "config/gain", device);
    subscribe_text(*gain, session, "config/gain");
    EXPECT_FALSE(gain->written());
    EXPECT_TRUE(gain->reread());
    reading = 15.0f;
    EXPECT_TRUE(gain->reread());
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":15.0})");
    fails = true;
    EXPECT_FALSE(gain->reread());
    EXPECT_EQ(get_text(*gain, "config/gain"), R"({"config/gain":null})");
    const auto texts = session->texts();
    ASSERT_EQ(texts.size(), 3u);  // the snapshot, 15, null
    EXPECT_EQ(texts[1], R"({"event":"valueChanged","path":"config/gain","seq":1,"value":15.0})");
    EXPECT_EQ(texts[2], R"({"event":"valueChanged","path":"config/gain","seq":2,"value":null})");
    EXPECT_TRUE(device->gains.empty());

    set_json(*gain, "config/gain", "18");
    EXPECT_TRUE(gain->written());
    auto mode = mode_param::create(db, std::string("N"), "config/losMode", device);
    mode->assume("A");
    EXPECT_TRUE(mode->written());
    EXPECT_TRUE(mode->reread()) << "nothing to read it with";
}

TEST_F(ConfigParam, ForgetTellsWhetherThereWasAValue) {
    auto mode = mode_param::create(db, std::string("N"), "config/losMode", device);
    EXPECT_TRUE(mode->forget());
    EXPECT_FALSE(mode->forget());
    EXPECT_EQ(get_text(*mode, "config/losMode"), R"({"config/losMode":null})");
    EXPECT_TRUE(device->modes.empty());
}

TEST_F(ConfigParam, InitialValueFunction) {
    auto from_device = gain_param::create(
        db, [] { return 20.0f; }, "config/gain", device);
    auto throwing = gain_param::create(
        db, []() -> float { throw std::runtime_error("no answer"); }, "config/tilt", device);
    auto empty = enable_param::create(db, std::function<bool()>(), "config/enable", device);
    EXPECT_EQ(get_text(*from_device, "config/gain"), R"({"config/gain":20.0})");
    EXPECT_EQ(get_text(*throwing, "config/tilt"), R"({"config/tilt":null})");
    EXPECT_EQ(get_text(*empty, "config/enable"), R"({"config/enable":null})");
    EXPECT_EQ(log.records("config").size(), 1u);
}

TEST_F(ConfigParam, Descriptions) {
    auto gain = gain_param::create(db, 17.5f, "config/gain", device);
    auto enable = enable_param::create(db, std::nullopt, "config/enable", device);
    auto mode = mode_param::create(db, std::string("N"), "config/losMode", device);
    const std::string head = R"("subscribers":0,"type":"config param",)";
    const std::string caps = R"("capabilities":{"read":true,"write":true,"subscribe":true})";

    EXPECT_EQ(info_text(*enable),
              R"({"path":"config/enable",)" + head + R"("valueType":"bool",)" + caps + "}");

    enable->set_default(true);
    EXPECT_EQ(info_text(*enable), R"({"path":"config/enable",)" + head + R"("valueType":"bool",)" +
                                      caps + R"(,"defaultValue":true})");

    mode->set_default("N");
    mode->set_allowed({"A"});
    mode->set_allowed({"A", "N"});  // replaces the list
    EXPECT_EQ(info_text(*mode), R"({"path":"config/losMode",)" + head + R"("valueType":"string",)" +
                                    caps +
                                    R"(,"defaultValue":"N","constraints":{"allowed":["A","N"]}})");

    gain->set_range(14.0f, 23.0f);
    EXPECT_EQ(info_text(*gain), R"({"path":"config/gain",)" + head + R"("valueType":"float",)" +
                                    caps + R"(,"constraints":{"min":14.0,"max":23.0}})");
    gain->set_grid_range(14.0f, 23.0f, 0.5f);
    gain->set_default(17.0f);
    EXPECT_EQ(info_text(*gain),
              R"({"path":"config/gain",)" + head + R"("valueType":"float",)" + caps +
                  R"(,"defaultValue":17.0,"constraints":{"min":14.0,"max":23.0,"grid":0.5}})");

    EXPECT_EQ(gain->get_info(), "config value (read,write,subscribe)");
    EXPECT_TRUE(gain->accesses_owner());
    EXPECT_FALSE(gain->write_returns_response());
}

}  // namespace
