// The amplifier handler in process, over a scriptable stand-in for the module.
#include "lumo-device-handler/lumo_device_handler.hh"

#include "lumo-device/lumo_device_dummy.hh"
#include "platform/device_tree_lib/device_tree_lib.hh"
#include "platform/msg_log/msg_log.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using dh::api::dh_error;
namespace fs = std::filesystem;

namespace {

// Dummy module whose alarm report, LOS pin and failures the test sets; it
// records the calls the handler makes directly, the settings and the reset.
class scripted_device : public lumo_device_dummy {
  public:
    void set_echo(bool on) override {
        record("set_echo(" + std::to_string(on) + ")");
        if (silent) throw dh_error(-5, "set_echo: no answer");
    }
    bool perform_hw_reset(const bool& reset) override {
        record("perform_hw_reset(" + std::to_string(reset) + ")");
        if (reset && silent_after_reset) silent = true;
        return reset;
    }
    void set_enable_device(const bool& on) override { setting("set_enable_device", on); }
    void set_gain(const float& gain) override { setting("set_gain", gain); }
    void set_tilt(const float& tilt) override { setting("set_tilt", tilt); }
    void set_wanted_voa_attenuation(const float& a) override {
        setting("set_wanted_voa_attenuation", a);
    }
    void set_los_threshold(const float& t) override { setting("set_los_threshold", t); }
    void set_power_limit(const float& limit) override { setting("set_power_limit", limit); }
    void set_pin_RESET_L(bool level) override { setting("set_pin_RESET_L", level); }
    void set_pin_Shutdown_Input(bool level) override { setting("set_pin_Shutdown_Input", level); }
    void set_pin_Eye_safe_Input(bool level) override { setting("set_pin_Eye_safe_Input", level); }
    void set_los_mode(const std::string& mode) override { record("set_los_mode(" + mode + ")"); }
    float get_actual_gain() override {
        if (gain_fails) throw dh_error(-5, "get_actual_gain: response 'ERR'");
        return measured_gain;
    }
    float get_actual_voa_attenuation() override { return measured_voa; }
    bool get_pin_RESET_L() override { return reset_pin; }
    std::set<std::string> get_active_alarms() override {
        if (on_report) on_report();
        std::lock_guard lock(mutex);
        ++alarm_reads;
        if (alarms_fail) throw dh_error(-5, "get_alarm_string: response 'ERR'");
        return report;
    }
    bool serial_line_answering() const override { return line_answering; }
    bool get_pin_LOS_Alarm() override {
        std::lock_guard lock(mutex);
        if (pin_fails)
            throw std::system_error(EIO, std::generic_category(), "Failed to read pin value");
        return los_pin;
    }
    std::string get_fw_version() override { return "1.2.3"; }

    void set_report(std::set<std::string> r, bool pin) {
        std::lock_guard lock(mutex);
        report = std::move(r);
        los_pin = pin;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return calls_;
    }
    // The database the handler builds, to see what exists at each call.
    dh_db* db = nullptr;
    std::vector<std::size_t> node_counts;  // nodes in db at each recorded call
    std::vector<std::pair<bool, bool>> seen_at_calls;
    std::atomic<bool> silent = false;
    bool silent_after_reset = false;  // the reset leaves the module silent
    std::string failing_setting;      // a setter that fails with -5
    bool gain_fails = false;
    std::atomic<float> measured_gain = 17.5f;
    std::atomic<float> measured_voa = 0.0f;
    std::atomic<bool> reset_pin = false;  // the level a read of the reset pin gives
    std::atomic<bool> alarms_fail = false;
    std::atomic<bool> pin_fails = false;
    std::atomic<unsigned int> alarm_reads = 0;
    std::function<void()> on_report;  // called as the report is asked for
    std::atomic<bool> line_answering = true;

  private:
    template <typename T>
    void setting(const std::string& name, const T& value) {
        std::ostringstream call;
        call << name << "(" << value << ")";
        record(call.str());
        if (name == failing_setting) throw dh_error(-5, name + ": response 'ERR'");
    }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(call));
        node_counts.push_back(db ? db->list_nodes("").size() : 0);
        seen_at_calls.emplace_back(db && db->find_node("config/losMode"),
                                   db && db->find_node("config/losThreshold"));
    }
    std::mutex mutex;
    std::set<std::string> report;
    bool los_pin = false;
    std::vector<std::string> calls_;
};

// Polls `condition` until it holds; false after 10 s.
template <typename Condition>
bool test_eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct recording_session : dh_session {
    void send_event(std::shared_ptr<const dh_event> e) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    std::vector<int> values() {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        for (const auto& e : events) {
            rapidjson::Document d;
            d.Parse(e->json.c_str());
            out.push_back(d["value"].GetInt());
        }
        return out;
    }
    // Each event's "value" as JSON text.
    std::vector<std::string> value_texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) {
            rapidjson::Document d;
            d.Parse(e->json.c_str());
            rapidjson::StringBuffer text;
            rapidjson::Writer<rapidjson::StringBuffer> writer(text);
            d["value"].Accept(writer);
            out.emplace_back(text.GetString());
        }
        return out;
    }
    bool wait_for_count(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const dh_event>> events;
};

class Handler : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("lumo_handler_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        calibration_ = dir_ / "cloop.conf";
        board_ = device_tree_lib::instance().get_preamp_config();
        device_tree_lib::instance().set_preamp_config(
            preamp_config{23.0f, 14.0f, 18.5f, 2.0f, -2.0f, 0.5f, -31.0f});
        device_->db = &db_;
    }
    void TearDown() override {
        handler_.reset();
        device_tree_lib::instance().set_preamp_config(board_);
        fs::remove_all(dir_);
    }

    // Resets wait for the module without pauses unless a test says otherwise.
    std::shared_ptr<lumo_device_handler> make_handler(
        const std::shared_ptr<lumo_device_interface>& device = nullptr,
        std::chrono::milliseconds period = std::chrono::hours(1),
        lumo_reset_wait reset_wait = {std::chrono::milliseconds(0), 2,
                                      std::chrono::milliseconds(0)}) {
        handler_ = std::make_shared<lumo_device_handler>(device ? device : device_, db_,
                                                         calibration_, period, reset_wait);
        return handler_;
    }

    rapidjson::Document get(const std::string& path) {
        rapidjson::Document out(rapidjson::kObjectType);
        auto node = db_.find_node(path);
        EXPECT_TRUE(node) << path;
        if (node) node->get(path, out.GetAllocator(), out);
        return out;
    }
    rapidjson::Document info(const std::string& path) {
        rapidjson::Document out;
        auto node = db_.find_node(path);
        EXPECT_TRUE(node) << path;
        if (node) out.CopyFrom(node->get_info(out.GetAllocator()), out.GetAllocator());
        return out;
    }
    void set(const std::string& path, const char* json) {
        rapidjson::Document value;
        value.Parse(json);
        db_.find_node(path)->set(path, value);
    }
    rapidjson::Document run(const std::string& path, bool arg) {
        rapidjson::Document out(rapidjson::kObjectType);
        rapidjson::Document value;
        value.SetBool(arg);
        db_.find_node(path)->run(path, value, out.GetAllocator(), out);
        return out;
    }
    // The recorded calls from the n-th on.
    std::vector<std::string> calls_from(std::size_t n) {
        const auto all = device_->calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
    }
    unsigned int severity(const std::string& name) {
        const std::string path = "alarms/" + name + "/severity";
        return get(path)[path.c_str()].GetUint();
    }
    std::shared_ptr<recording_session> subscribe(const std::string& path) {
        auto session = std::make_shared<recording_session>();
        rapidjson::Document out(rapidjson::kObjectType);
        std::recursive_mutex m;
        std::unique_lock<std::recursive_mutex> lock(m);
        db_.find_node(path)->subscribe(session, path, out.GetAllocator(), out, lock);
        return session;
    }

    fs::path dir_;
    fs::path calibration_;
    preamp_config board_;
    dh_db db_;
    std::shared_ptr<scripted_device> device_ = std::make_shared<scripted_device>();
    std::shared_ptr<lumo_device_handler> handler_;
};

TEST_F(Handler, DummyDevicePublishesTheWholeTree) {
    make_handler(std::make_shared<lumo_device_dummy>())->start();

    const std::vector<std::string> expected = {"alarms/coilTemperature/severity",
                                               "alarms/communicationFailure/severity",
                                               "alarms/highModulesTemperature/severity",
                                               "alarms/lossOfPower/severity",
                                               "alarms/lossOfSignal/severity",
                                               "alarms/lowModulesTemperature/severity",
                                               "alarms/powerSupply/severity",
                                               "alarms/pumpOverCurrent/severity",
                                               "alarms/pumpTemperature/severity",
                                               "alarms/reflectedPower/severity",
                                               "command/hwReset",
                                               "command/reboot",
                                               "config/enable",
                                               "config/gain",
                                               "config/losAlarm",
                                               "config/losMode",
                                               "config/losThreshold",
                                               "config/pin/eyesafe",
                                               "config/pin/reset",
                                               "config/pin/shutdown",
                                               "config/powerLimit",
                                               "config/tilt",
                                               "config/voaAttenuation",
                                               "data/actualGain",
                                               "data/allAlarms",
                                               "data/boosterTx",
                                               "data/caseTemperature",
                                               "data/configStatus",
                                               "data/dhStatus",
                                               "data/echo",
                                               "data/enable",
                                               "data/fwVersion",
                                               "data/gain",
                                               "data/gainDefault",
                                               "data/gainMaxThreshold",
                                               "data/gainMinThreshold",
                                               "data/losAlarm",
                                               "data/losMode",
                                               "data/losThreshold",
                                               "data/moduleStatus",
                                               "data/optimalGain",
                                               "data/photodiode/input/power",
                                               "data/photodiode/output/power",
                                               "data/photodiode/voaInput/power",
                                               "data/photodiode/voaOutput/power",
                                               "data/pin/alarm/los",
                                               "data/pin/alarm/pumpCurrent",
                                               "data/pin/eyesafe",
                                               "data/pin/reset",
                                               "data/pin/shutdown",
                                               "data/powerLimit",
                                               "data/powerSupplyVoltage",
                                               "data/pumpLaserCurrent",
                                               "data/rx/losPin",
                                               "data/rxPower",
                                               "data/temperatureMargin",
                                               "data/tilt",
                                               "data/tiltDefault",
                                               "data/tiltMaxThreshold",
                                               "data/tiltMinThreshold",
                                               "data/txPower",
                                               "data/voaAttenuation"};
    std::vector<std::string> paths;
    for (const auto& n : db_.list_nodes("")) paths.push_back(n->get_path(0));
    EXPECT_EQ(paths, expected);

    struct kind_row {
        const char* path;
        const char* type;
        const char* value_type;
    };
    const kind_row kinds[] = {
        {"data/configStatus", "status value", "bool"},
        {"alarms/lossOfSignal/severity", "status value", "unsigned int"},
        {"data/echo", "volatile value", "bool"},
        {"command/hwReset", "command", "bool"},
        {"config/gain", "config param", "float"},
        {"config/losMode", "config param", "string"},
        {"data/gainMinThreshold", "const value", "double"},
        {"data/boosterTx", "const value", "float"},
        {"data/fwVersion", "const value", "string"},
        {"data/caseTemperature", "polled volatile value", "float"},
    };
    for (const auto& k : kinds) {
        auto d = info(k.path);
        EXPECT_STREQ(d["type"].GetString(), k.type) << k.path;
        EXPECT_STREQ(d["valueType"].GetString(), k.value_type) << k.path;
    }

    for (const char* c : {"data/gainMinThreshold", "data/gainMaxThreshold", "data/gainDefault",
                          "data/tiltMinThreshold", "data/tiltMaxThreshold", "data/tiltDefault"})
        EXPECT_EQ(get(c)[c].GetDouble(), 0.0) << c;
    EXPECT_STREQ(get("data/fwVersion")["data/fwVersion"].GetString(), "dummy");
    EXPECT_STREQ(get("data/moduleStatus")["data/moduleStatus"].GetString(), "ok");
    EXPECT_STREQ(get("data/losMode")["data/losMode"].GetString(), "N");
    EXPECT_STREQ(get("data/dhStatus")["data/dhStatus"].GetString(), "up");
    EXPECT_TRUE(get("data/configStatus")["data/configStatus"].GetBool());
    EXPECT_TRUE(get("config/losAlarm")["config/losAlarm"].GetBool());
    for (const char* a : {"lossOfSignal", "lossOfPower", "powerSupply", "communicationFailure"})
        EXPECT_EQ(severity(a), 0u) << a;
}

TEST_F(Handler, ParameterDescriptionsCarryDefaultsAndAllowedValues) {
    make_handler()->start();
    auto los_mode = info("config/losMode");
    EXPECT_STREQ(los_mode["defaultValue"].GetString(), "N");
    ASSERT_TRUE(los_mode["constraints"]["allowed"].IsArray());
    EXPECT_STREQ(los_mode["constraints"]["allowed"][0].GetString(), "A");
    EXPECT_STREQ(los_mode["constraints"]["allowed"][1].GetString(), "N");
    EXPECT_STREQ(get("config/losMode")["config/losMode"].GetString(), "N");

    EXPECT_TRUE(info("config/losAlarm")["defaultValue"].GetBool());
    EXPECT_FALSE(info("config/enable")["defaultValue"].GetBool());
    EXPECT_FLOAT_EQ(info("config/gain")["defaultValue"].GetFloat(), 18.5f);
    EXPECT_FLOAT_EQ(info("config/tilt")["defaultValue"].GetFloat(), 0.5f);
    EXPECT_FLOAT_EQ(info("config/losThreshold")["defaultValue"].GetFloat(), -31.0f);
    for (const char* p : {"config/voaAttenuation", "config/powerLimit", "config/pin/reset",
                          "config/pin/shutdown", "config/pin/eyesafe"})
        EXPECT_FALSE(info(p).HasMember("defaultValue")) << p;

    auto temperature = info("data/caseTemperature");
    EXPECT_STREQ(temperature["hysteresis"]["ImmediateLimit"].GetString(), "1");
    EXPECT_STREQ(temperature["hysteresis"]["delayedLimit"].GetString(), "0.2");
    EXPECT_EQ(temperature["hysteresis"]["pollInterval"].GetUint(), 1000u);
}

TEST_F(Handler, StartTalksToTheModuleInOrder) {
    make_handler()->start();
    EXPECT_EQ(device_->calls(), (std::vector<std::string>{"set_echo(0)", "set_los_mode(N)"}));
    // Echo goes off before anything but data/configStatus and the
    // communication-failure severity exists; the LOS mode is sent right after
    // config/losMode is created, before config/losThreshold.
    EXPECT_EQ(device_->node_counts[0], 2u);
    EXPECT_EQ(device_->seen_at_calls[1],
              (std::pair<bool, bool>{true, false}));  // {config/losMode, config/losThreshold}
}

TEST_F(Handler, SilentModuleEndsStartAtSetEcho) {
    device_->silent = true;
    auto h = make_handler();
    try {
        h->start();
        FAIL();
    } catch (const dh_error& e) {
        EXPECT_EQ(e.code, -5);
    }
    std::vector<std::string> paths;
    for (const auto& n : db_.list_nodes("")) paths.push_back(n->get_path(0));
    EXPECT_EQ(paths, (std::vector<std::string>{"alarms/communicationFailure/severity",
                                               "data/configStatus"}));
}

TEST_F(Handler, FailingInitialGetterLeavesParameterWithoutValue) {
    device_->gain_fails = true;
    make_handler()->start();
    EXPECT_TRUE(get("config/gain")["config/gain"].IsNull());
    EXPECT_TRUE(get("data/configStatus")["data/configStatus"].GetBool());
}

TEST_F(Handler, CalibrationValue) {
    {
        msg_log::capture cap;
        make_handler()->start();
        EXPECT_FLOAT_EQ(get("data/boosterTx")["data/boosterTx"].GetFloat(), 20.2f);
        const auto logged = cap.records("lumo_device_handler");
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[0].severity, msg_log::error);
        EXPECT_EQ(logged[0].message.rfind("Failed to read value from calibration file: "
                                          "Failed to open file for reading: " +
                                              calibration_.string() + " [",
                                          0),
                  0u);
        EXPECT_EQ(logged[1].message.rfind("LUMO device handler created [", 0), 0u);
    }
    handler_.reset();
    dh_db other;
    std::ofstream(calibration_) << "cal_mon_boostertx 21.75\n";
    msg_log::capture cap;
    auto h = std::make_shared<lumo_device_handler>(std::make_shared<lumo_device_dummy>(), other,
                                                   calibration_, std::chrono::hours(1));
    h->start();
    rapidjson::Document out(rapidjson::kObjectType);
    other.find_node("data/boosterTx")->get("v", out.GetAllocator(), out);
    EXPECT_FLOAT_EQ(out["v"].GetFloat(), 21.75f);
    const auto logged = cap.records("lumo_device_handler");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].severity, msg_log::info);
    EXPECT_EQ(logged[0].message.rfind("Read calibration data from file: 21.75 [", 0), 0u);
}

struct alarm_case {
    std::set<std::string> report;
    bool pin;
    bool switch_on;
    unsigned int los;
    unsigned int lop;
    unsigned int coil;
};

TEST_F(Handler, UpdateAlarmsFollowsReportPinAndSwitch) {
    make_handler()->start();
    const alarm_case cases[] = {
        {{"LOS", "LOP"}, false, true, 0, 1, 0},
        {{"LOS", "LOP"}, false, false, 0, 0, 0},
        {{}, true, true, 1, 0, 0},
        {{"los", "XYZ", "CT"}, false, true, 0, 0, 1},
        {{"LOP"}, true, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        device_->set_report(c.report, c.pin);
        handler_->set_alarm_los_enabled(c.switch_on);
        handler_->update_alarms();
        EXPECT_EQ(severity("lossOfSignal"), c.los);
        EXPECT_EQ(severity("lossOfPower"), c.lop);
        EXPECT_EQ(severity("coilTemperature"), c.coil);
        EXPECT_EQ(severity("powerSupply"), 0u);
    }
}

// Each update publishes a severity's final value only: where the report and
// the pin or the switch disagree, the report's value never goes out first
// (an alarm raised and cleared again in every update).
TEST_F(Handler, AnUpdatePublishesOnlyEachSeveritysFinalValue) {
    make_handler()->start();
    auto los = subscribe("alarms/lossOfSignal/severity");
    auto lop = subscribe("alarms/lossOfPower/severity");
    const alarm_case steps[] = {
        {{"LOS", "LOP"}, false, true, 0, 1, 0},  // LOS from the pin
        {{"LOS", "LOP"}, false, true, 0, 1, 0},  // the same again: nothing
        {{}, true, true, 1, 0, 0},
        {{"LOS", "LOP"}, true, false, 0, 0, 0},  // switched off
        {{"LOS", "LOP"}, false, false, 0, 0, 0},
    };
    for (const auto& c : steps) {
        device_->set_report(c.report, c.pin);
        handler_->set_alarm_los_enabled(c.switch_on);
        handler_->update_alarms();
    }
    // The snapshot, then one event per change of the final value.
    EXPECT_EQ(los->values(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(lop->values(), (std::vector<int>{0, 1, 0}));
}

TEST_F(Handler, LosAlarmSwitchThroughItsParameter) {
    make_handler()->start();
    rapidjson::Document f;
    f.SetBool(false);
    db_.find_node("config/losAlarm")->set("config/losAlarm", f);
    EXPECT_FALSE(get("data/losAlarm")["data/losAlarm"].GetBool());
    EXPECT_FALSE(handler_->get_alarm_los_enabled());
    EXPECT_EQ(device_->calls().size(), 2u) << "nothing sent to the module";
}

TEST_F(Handler, CommunicationStatusDrivesItsSeverity) {
    make_handler()->start();
    for (auto [status, expected] : {std::pair{0u, 0u}, {1u, 1u}, {7u, 1u}, {0u, 0u}}) {
        device_->communication_status_handler(status);
        EXPECT_EQ(severity("communicationFailure"), expected) << status;
    }
}

// The server runs each lane's operations apart: the nodes that never use the
// serial line must not share the lane of those that do, or a silent module
// holds up every pin read behind its exchanges.
TEST_F(Handler, NodesOffTheSerialLineHaveALaneOfTheirOwn) {
    make_handler(std::make_shared<lumo_device_dummy>())->start();
    const auto lane = [&](const std::string& path) {
        return db_.find_node(path)->owner_identity();
    };
    const auto same = [](const auto& a, const auto& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    };
    const auto serial = lane("data/gain");
    EXPECT_TRUE(same(serial, lane("config/gain")));
    EXPECT_FALSE(serial.expired());
    // The reset is the handler's, but it works the serial line (the probe,
    // the write-back): clients' serial requests wait behind it.
    EXPECT_TRUE(same(serial, lane("command/hwReset")));
    EXPECT_FALSE(same(serial, lane("data/dhStatus")));
    for (const char* path :
         {"data/pin/reset", "data/pin/shutdown", "data/pin/eyesafe", "data/pin/alarm/los",
          "data/pin/alarm/pumpCurrent", "config/pin/reset", "config/pin/shutdown",
          "config/pin/eyesafe", "data/temperatureMargin", "data/enable", "config/enable"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(same(serial, lane(path)));
        EXPECT_TRUE(same(lane("data/pin/reset"), lane(path)));
        EXPECT_FALSE(lane(path).expired());
    }
}

TEST_F(Handler, FirstUpdateFailureIsLoggedAndStartGoesOn) {
    device_->alarms_fail = true;
    msg_log::capture cap;
    make_handler()->start();
    const auto logged = cap.records("start");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].severity, msg_log::error);
    EXPECT_EQ(
        logged[0].message.rfind("update_alarms() threw: get_alarm_string: response 'ERR' [", 0),
        0u);
    EXPECT_TRUE(get("data/configStatus")["data/configStatus"].GetBool());
}

TEST_F(Handler, AlarmTaskUpdatesPeriodicallyAndStopsWithTheHandler) {
    make_handler(nullptr, std::chrono::milliseconds(5))->start();
    auto lop = subscribe("alarms/lossOfPower/severity");
    device_->set_report({"LOP"}, false);
    ASSERT_TRUE(lop->wait_for_count(2));
    EXPECT_EQ(lop->values(), (std::vector<int>{0, 1}));

    msg_log::capture cap;
    handler_.reset();  // returns once the task has ended
    const auto logged = cap.records("~lumo_device_handler");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message.rfind("LUMO device handler destroyed [", 0), 0u);
    // Nodes bound to the handler report it gone.
    rapidjson::Document out(rapidjson::kObjectType);
    try {
        db_.find_node("data/dhStatus")->get("data/dhStatus", out.GetAllocator(), out);
        FAIL();
    } catch (const dh_error& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_EQ(e.message, "Object has been removed");
    }
}

TEST_F(Handler, EveryAlarmCodeReachesItsOwnNode) {
    make_handler()->start();
    // The loss-of-signal code is covered with the pin above; here the switch
    // is on and the pin low, so only the code in the report is raised.
    const std::pair<const char*, const char*> codes[] = {
        {"LOP", "lossOfPower"},
        {"PSA", "powerSupply"},
        {"RFL", "reflectedPower"},
        {"TMP", "pumpTemperature"},
        {"CT", "coilTemperature"},
        {"ILD", "pumpOverCurrent"},
        {"MTH", "highModulesTemperature"},
        {"LTH", "lowModulesTemperature"},
    };
    for (const auto& [code, raised] : codes) {
        device_->set_report({code}, false);
        handler_->update_alarms();
        for (const auto& [other, name] : codes)
            EXPECT_EQ(severity(name), std::string(name) == raised ? 1u : 0u)
                << "report " << code << ", node " << name;
        EXPECT_EQ(severity("lossOfSignal"), 0u) << code;
    }
}

TEST_F(Handler, FailingLosPinLeavesTheReportsSeverities) {
    make_handler()->start();
    device_->set_report({"LOS", "PSA"}, false);
    device_->pin_fails = true;
    EXPECT_THROW(handler_->update_alarms(), std::system_error);
    EXPECT_EQ(severity("lossOfSignal"), 1u);  // the report's value for this update
    EXPECT_EQ(severity("powerSupply"), 1u);

    device_->pin_fails = false;
    handler_->update_alarms();
    EXPECT_EQ(severity("lossOfSignal"), 0u);  // the pin again
}

// The LOS pin is a device of its own: a fibre cut while the module does not
// report is raised all the same, before the report is asked for (a silent
// module's report takes a give-up), and the switch still clears LOS and LOP;
// the report's other severities keep their values until it answers again.
TEST_F(Handler, FailingReportLeavesItsSeveritiesAndLosFollowsThePin) {
    make_handler()->start();
    device_->set_report({"PSA", "LOP"}, false);
    handler_->update_alarms();
    device_->alarms_fail = true;
    device_->set_report({}, true);
    std::vector<unsigned int> los_when_asked;
    device_->on_report = [&] { los_when_asked.push_back(severity("lossOfSignal")); };
    EXPECT_THROW(handler_->update_alarms(), dh_error);
    EXPECT_EQ(los_when_asked, std::vector<unsigned int>{1u});
    EXPECT_EQ(severity("lossOfSignal"), 1u);
    EXPECT_EQ(severity("lossOfPower"), 1u);
    EXPECT_EQ(severity("powerSupply"), 1u);

    handler_->set_alarm_los_enabled(false);
    EXPECT_THROW(handler_->update_alarms(), dh_error);
    EXPECT_EQ(severity("lossOfSignal"), 0u);
    EXPECT_EQ(severity("lossOfPower"), 0u);
    EXPECT_EQ(severity("powerSupply"), 1u);

    // While the line is known not to answer, the report is not asked for
    // (it would take a give-up): the pin alone is read, once per update.
    handler_->set_alarm_los_enabled(true);
    device_->line_answering = false;
    device_->alarms_fail = false;
    const unsigned int reads = device_->alarm_reads;
    EXPECT_THROW(handler_->update_alarms(), dh_error);
    EXPECT_EQ(device_->alarm_reads, reads);
    EXPECT_EQ(severity("lossOfSignal"), 1u);
    device_->set_report({}, false);
    EXPECT_THROW(handler_->update_alarms(), dh_error);
    EXPECT_EQ(severity("lossOfSignal"), 0u);
    EXPECT_EQ(severity("powerSupply"), 1u);
}

TEST_F(Handler, AlarmTaskGoesOnAfterFailedUpdatesAndTakesTheSwitchAtItsNextRun) {
    device_->set_report({"LOP"}, false);
    device_->alarms_fail = true;
    make_handler(nullptr, std::chrono::milliseconds(5))->start();
    auto lop = subscribe("alarms/lossOfPower/severity");
    const unsigned int before = device_->alarm_reads;
    ASSERT_TRUE(test_eventually([&] { return device_->alarm_reads >= before + 3; }));
    EXPECT_EQ(lop->values(), (std::vector<int>{0}));  // failed updates change nothing

    device_->alarms_fail = false;
    ASSERT_TRUE(lop->wait_for_count(2));
    EXPECT_EQ(lop->values(), (std::vector<int>{0, 1}));

    // Switched off through its parameter while the module still reports LOP.
    rapidjson::Document off;
    off.SetBool(false);
    db_.find_node("config/losAlarm")->set("config/losAlarm", off);
    ASSERT_TRUE(lop->wait_for_count(3));
    EXPECT_EQ(lop->values(), (std::vector<int>{0, 1, 0}));
}

TEST_F(Handler, CommunicationStatusCallableDoesNotKeepTheHandler) {
    make_handler()->start();
    const std::weak_ptr<lumo_device_handler> weak = handler_;
    handler_.reset();
    EXPECT_TRUE(weak.expired());
    // The device may report after the handler is gone (it is shared with the
    // nodes); that must be harmless.
    device_->communication_status_handler(1);
    device_->communication_status_handler(0);
}

TEST_F(Handler, CalibrationValueThatIsNoFiniteFloatEndsStartNamingIt) {
    for (const std::string value : {"inf", "-nan", "1e39"}) {
        SCOPED_TRACE(value);
        handler_.reset();
        dh_db db;
        std::ofstream(calibration_) << "cal_mon_boostertx " << value << "\n";
        auto handler = std::make_shared<lumo_device_handler>(
            std::make_shared<lumo_device_dummy>(), db, calibration_, std::chrono::hours(1));
        try {
            handler->start();
            ADD_FAILURE() << "started";
        } catch (const dh_error& e) {
            EXPECT_EQ(e.code, -61);
            EXPECT_NE(e.message.find(calibration_.string()), std::string::npos) << e.message;
            EXPECT_NE(e.message.find("cal_mon_boostertx"), std::string::npos) << e.message;
            EXPECT_NE(e.message.find(value == "1e39" ? "1e+39" : value.substr(value.size() - 3)),
                      std::string::npos)
                << e.message;
        }
    }
}

}  // namespace

namespace {

const std::vector<std::string> serial_parameters = {"config/gain",           "config/tilt",
                                                    "config/voaAttenuation", "config/losMode",
                                                    "config/losThreshold",   "config/powerLimit"};
const std::vector<std::string> other_parameters = {"config/enable", "config/losAlarm",
                                                   "config/pin/reset", "config/pin/shutdown",
                                                   "config/pin/eyesafe"};

// A reset brings the module back to its power-on settings; the handler writes
// the module's parameters and its own switch back once the module answers,
// without events (the values stay), and ordinary writes still end at an
// equal value. The board's pins keep their levels through the module's reset
// and are not written: two parameters drive the shutdown pin, and writing
// both back would enable a module that a client had disabled.
//
// The gain and the attenuation start from measurements: written back, they
// would become the module's setting. Unless a client wrote them they are
// measured again instead (with an event when that changed them). The pulse
// leaves the reset pin released, and config/pin/reset takes its level, so
// that a client's write of the old value reaches the pin again.
TEST_F(Handler, HardwareResetWritesTheModulesParametersBackInCreationOrder) {
    make_handler()->start();
    set("config/gain", "16");
    set("config/losAlarm", "false");
    set("config/pin/reset", "true");
    auto gain_events = subscribe("config/gain");
    auto voa_events = subscribe("config/voaAttenuation");
    auto reset_pin_events = subscribe("config/pin/reset");
    std::size_t before = device_->calls().size();

    EXPECT_FALSE(run("command/hwReset", false)["command/hwReset"].GetBool());
    EXPECT_EQ(calls_from(before), std::vector<std::string>{"perform_hw_reset(0)"});

    // The switch changed behind its parameter's back: the write-back restores
    // what the parameter says.
    handler_->set_alarm_los_enabled(true);
    device_->measured_gain = 15.0f;
    device_->measured_voa = 3.5f;
    before = device_->calls().size();
    EXPECT_TRUE(run("command/hwReset", true)["command/hwReset"].GetBool());
    EXPECT_EQ(calls_from(before),
              (std::vector<std::string>{"perform_hw_reset(1)", "set_echo(0)", "set_gain(16)",
                                        "set_tilt(0)", "set_los_mode(N)", "set_los_threshold(0)",
                                        "set_power_limit(0)"}));
    EXPECT_FALSE(handler_->get_alarm_los_enabled());
    EXPECT_FLOAT_EQ(get("config/gain")["config/gain"].GetFloat(), 16.0f);
    EXPECT_EQ(gain_events->count(), 1u) << "the snapshot only";
    EXPECT_EQ(voa_events->value_texts(), (std::vector<std::string>{"0.0", "3.5"}));
    EXPECT_EQ(reset_pin_events->value_texts(), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(handler_->restore_failures(), 0u);

    before = device_->calls().size();
    set("config/gain", "16");
    set("config/pin/reset", "true");
    EXPECT_EQ(calls_from(before), std::vector<std::string>{"set_pin_RESET_L(1)"});

    // Written by a client, the attenuation is written back like the others.
    set("config/voaAttenuation", "4");
    before = device_->calls().size();
    EXPECT_TRUE(run("command/hwReset", true)["command/hwReset"].GetBool());
    const auto calls = calls_from(before);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set_wanted_voa_attenuation(4)"), calls.end());
}

// config/enable and config/pin/shutdown set one pin, inverted. Each takes
// what the other wrote, so every write is compared with the pin's level: a
// shutdown asked for after an enable reaches the pin, not "unchanged".
// Released through its parameter, the reset pin restarts the module with its
// power-on settings and nothing is written back: the module's parameters are
// withdrawn (read null, an event), so that a write of the old value reaches
// the module again. The pins' parameters and the handler's switch stay.
TEST_F(Handler, ReleasingTheResetPinForgetsTheModulesParameters) {
    make_handler()->start();
    set("config/gain", "16");
    auto gain_events = subscribe("config/gain");
    set("config/pin/reset", "true");
    EXPECT_FLOAT_EQ(get("config/gain")["config/gain"].GetFloat(), 16.0f) << "held, not restarted";
    set("config/pin/reset", "false");
    for (const auto& path : serial_parameters)
        EXPECT_TRUE(get(path)[path.c_str()].IsNull()) << path;
    for (const char* path : {"config/enable", "config/losAlarm", "config/pin/shutdown"})
        EXPECT_FALSE(get(path)[path].IsNull()) << path;
    EXPECT_EQ(gain_events->value_texts(), (std::vector<std::string>{"16.0", "null"}));

    const std::size_t before = device_->calls().size();
    set("config/gain", "16");
    EXPECT_EQ(calls_from(before), std::vector<std::string>{"set_gain(16)"});
}

// The gain and the attenuation start from measurements, which need not be
// the module's settings: a write of the value shown reaches the module once.
// A parameter that starts from the module's setting ends an equal write at
// once, as any parameter does after a write.
TEST_F(Handler, AWriteOfAMeasuredStartingValueReachesTheModule) {
    make_handler()->start();
    const std::size_t before = device_->calls().size();
    for (int i = 0; i < 2; ++i) {
        set("config/gain", "17.5");
        set("config/voaAttenuation", "0");
        set("config/tilt", "0");
    }
    EXPECT_EQ(calls_from(before),
              (std::vector<std::string>{"set_gain(17.5)", "set_wanted_voa_attenuation(0)"}));
}

TEST_F(Handler, TheShutdownPinsTwoParametersFollowEachOther) {
    make_handler()->start();
    auto shutdown_events = subscribe("config/pin/shutdown");
    const std::size_t before = device_->calls().size();
    set("config/enable", "true");
    set("config/pin/shutdown", "true");
    EXPECT_FALSE(get("config/enable")["config/enable"].GetBool());
    set("config/enable", "true");
    EXPECT_FALSE(get("config/pin/shutdown")["config/pin/shutdown"].GetBool());
    set("config/pin/shutdown", "true");
    EXPECT_EQ(calls_from(before),
              (std::vector<std::string>{"set_enable_device(1)", "set_pin_Shutdown_Input(1)",
                                        "set_enable_device(1)", "set_pin_Shutdown_Input(1)"}));
    EXPECT_FALSE(get("config/enable")["config/enable"].GetBool());
    EXPECT_TRUE(get("config/pin/shutdown")["config/pin/shutdown"].GetBool());
    // The snapshot, then each change of the level, whichever parameter made it.
    EXPECT_EQ(shutdown_events->count(), 4u);
}

// Without an answer the serial parameters cannot be written back: they are
// forgotten (logged, counted) without a try, so that they read null and their
// next write reaches the module. The pins and the handler's own switch do
// not need the module and keep their values.
TEST_F(Handler, ModuleSilentAfterResetLeavesTheSerialParametersWithoutValue) {
    make_handler()->start();
    set("config/gain", "16");
    auto gain_events = subscribe("config/gain");
    device_->silent_after_reset = true;
    const std::size_t before = device_->calls().size();
    msg_log::capture cap;

    EXPECT_TRUE(run("command/hwReset", true)["command/hwReset"].GetBool());
    EXPECT_EQ(calls_from(before),
              (std::vector<std::string>{"perform_hw_reset(1)", "set_echo(0)", "set_echo(0)"}));
    for (const auto& path : serial_parameters)
        EXPECT_TRUE(get(path)[path.c_str()].IsNull()) << path;
    for (const auto& path : other_parameters)
        EXPECT_FALSE(get(path)[path.c_str()].IsNull()) << path;
    EXPECT_EQ(handler_->restore_failures(), serial_parameters.size());
    // Subscribers are told, as a read answers.
    EXPECT_EQ(gain_events->value_texts(), (std::vector<std::string>{"16.0", "null"}));

    std::vector<std::string> forgotten;
    const std::string prefix =
        "No answer from the module after the reset: configuration parameter not written back, "
        "value forgotten, path = ";
    for (const auto& r : cap.records("lumo_device_handler"))
        if (r.severity == msg_log::error && r.message.rfind(prefix, 0) == 0)
            forgotten.push_back(
                r.message.substr(prefix.size(), r.message.find(" [") - prefix.size()));
    EXPECT_EQ(forgotten, serial_parameters);

    device_->silent = false;
    const std::size_t after = device_->calls().size();
    set("config/gain", "16");
    EXPECT_EQ(calls_from(after), std::vector<std::string>{"set_gain(16)"});
    EXPECT_FLOAT_EQ(get("config/gain")["config/gain"].GetFloat(), 16.0f);
}

TEST_F(Handler, ParameterThatCannotBeWrittenBackIsForgottenAndTheOthersFollow) {
    make_handler()->start();
    device_->failing_setting = "set_tilt";
    const std::size_t before = device_->calls().size();
    msg_log::capture cap;

    EXPECT_TRUE(run("command/hwReset", true)["command/hwReset"].GetBool());
    const auto calls = calls_from(before);
    ASSERT_EQ(calls.size(), 6u);  // the measured two are measured again, not written
    EXPECT_EQ(calls[2], "set_tilt(0)");
    EXPECT_EQ(calls.back(), "set_power_limit(0)");
    EXPECT_TRUE(get("config/tilt")["config/tilt"].IsNull());
    EXPECT_FALSE(get("config/gain")["config/gain"].IsNull());
    EXPECT_EQ(handler_->restore_failures(), 1u);
    std::vector<msg_log::captured_record> logged;
    for (const auto& r : cap.records("config"))
        if (r.severity == msg_log::error) logged.push_back(r);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message,
              "Configuration parameter not written back, value forgotten, path = config/tilt: "
              "set_tilt: response 'ERR' (code -5)");

    device_->failing_setting.clear();
    const std::size_t after = device_->calls().size();
    set("config/tilt", "0");
    EXPECT_EQ(calls_from(after), std::vector<std::string>{"set_tilt(0)"});
}

// The wait for the module is long on purpose here; stopping the handler ends
// it, and the reset answers without having reached the module again.
TEST_F(Handler, StopEndsTheWaitForTheModuleAfterAReset) {
    make_handler(nullptr, std::chrono::hours(1), {std::chrono::hours(1), 3, std::chrono::hours(1)})
        ->start();
    set("config/gain", "16");
    auto reset = std::async(std::launch::async, [this] { return run("command/hwReset", true); });
    handler_->stop();
    ASSERT_EQ(reset.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(reset.get()["command/hwReset"].GetBool());
    const auto calls = device_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_echo(0)"), 1) << "start's only";
    EXPECT_TRUE(get("config/gain")["config/gain"].IsNull());
    EXPECT_EQ(handler_->restore_failures(), serial_parameters.size());
}

}  // namespace
