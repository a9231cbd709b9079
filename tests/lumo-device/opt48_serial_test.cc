/*
 * Checks the serial commands of the OPT48 driver byte by byte against an emulated module. The
 * tests plan an answer or a fault in the module, call the driver, and compare what the module
 * received, what the call returned or raised, and what the observer, the status handler and the
 * log were told. The large tables turn results into text through show and errors into values
 * through error_of, so that calls of different types share one loop. Tests about waiting build
 * drivers of their own with chosen time-outs and pushes, on the same port as the fixture's driver.
 */
#include "tests/lumo-device/opt48_fixture.hh"

#include "common/dh_error.hh"
#include "platform/msg_log/msg_log.hh"

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using dh::api::dh_error;
using driver = lumo_device_accelink_opt0048;
using call = std::function<std::string(driver&)>;

std::string show(float v) {
    std::ostringstream s;
    s << v;
    return s.str();
}
// Without this overload a bool would convert to float and show as 1 or 0.
std::string show(bool v) {
    return v ? "true" : "false";
}
std::string show(const std::string& v) {
    return v;
}
std::string show(const std::set<std::string>& words) {
    // The quotes make an empty word visible. "AST: LOS  LOP" has two spaces and so gives the words
    // "", "LOP" and "LOS", shown as {'''LOP''LOS'}; the order is that of the set, not of the
    // answer.
    std::string out = "{";
    for (const auto& w : words) out += "'" + w + "'";
    return out + "}";
}

// The getter is a template argument, so the lambda captures nothing, and its return type picks the
// overload of show. Getters of different types thereby fit the one type used in the tables. They
// must take no argument.
template <auto operation>
call query() {
    return [](driver& d) { return show((d.*operation)()); };
}

// Runs `action`; returns the dh_error it raised, or a code of 0 when none.
dh_error error_of(const std::function<void()>& action) {
    // Exceptions of other types pass through to the caller, so they cannot be mistaken for a code
    // of 0.
    try {
        action();
    } catch (const dh_error& e) {
        return e;
    }
    return dh_error(0, "no error");
}

// Readings that are not finite come back as ordinary numbers: -inf becomes -99, while nan for the
// gain and inf for the actual gain become 0. Callers therefore can't tell such a gain from a real
// 0.
TEST_F(opt48_fixture, QueriesSendTheirCommandAndParseAcceptedAnswers) {
    const struct {
        call operation;
        std::string command;  // without its carriage return
        std::string answer;
        // The returned value as show writes it, not the text of the answer.
        std::string result;
    } rows[] = {
        {query<&driver::get_echo>(), "ECHO", "ECHO: ON", "true"},
        {query<&driver::get_echo>(), "ECHO", "ECHO: OFF", "false"},
        {query<&driver::get_gain>(), "MODE", "MODE: G 17.5", "17.5"},
        {query<&driver::get_gain>(), "MODE", "MODE: G -inf", "-99"},
        {query<&driver::get_gain>(), "MODE", "MODE: G nan", "0"},
        {query<&driver::get_tilt>(), "TILT", "TILT: -1.25", "-1.25"},
        {query<&driver::get_actual_voa_attenuation>(), "VOA 1 ACT", "VOA 1 ACT: 3.5", "3.5"},
        {query<&driver::get_power_limit>(), "PLIM", "PLIM: 20.00 dBm", "20"},
        // Text after the last conversion is not compared.
        {query<&driver::get_power_limit>(), "PLIM", "PLIM: 19.5 mW", "19.5"},
        {query<&driver::get_pump_laser_current>(), "PUMP 1 ILD", "PUMP 1 ILD: 245.5 mA", "245.5"},
        {query<&driver::get_power_supply_voltage>(), "PS", "PS: 3.30 V", "3.3"},
        {query<&driver::get_los_mode>(), "LOS", "LOS: A", "A"},
        {query<&driver::get_los_mode>(), "LOS", "LOS: N", "N"},
        {query<&driver::get_los_threshold>(), "ALRM LOS THR", "ALRM LOS THR: -30.00 dBm", "-30"},
        {query<&driver::get_alarm_string>(), "AST", "AST: LOS LOP", "LOS LOP"},
        // No active alarm: the module's "AST: " arrives trimmed.
        {query<&driver::get_alarm_string>(), "AST", "AST:", ""},
        {query<&driver::get_active_alarms>(), "AST", "AST: LOS LOP", "{'LOP''LOS'}"},
        {query<&driver::get_active_alarms>(), "AST", "AST: LOS  LOP", "{'''LOP''LOS'}"},
        {query<&driver::get_active_alarms>(), "AST", "AST:", "{}"},
        {query<&driver::get_tx_power>(), "POUT", "POUT: -inf", "-99"},
        {query<&driver::get_tx_power>(), "POUT", "POUT: 12.5", "12.5"},
        {query<&driver::get_rx_power>(), "PIN", "PIN: -inf", "-99"},
        {query<&driver::get_rx_power>(), "PIN", "PIN: -10.25", "-10.25"},
        {query<&driver::get_actual_gain>(), "GAIN", "GAIN: inf", "0"},
        {query<&driver::get_actual_gain>(), "GAIN", "GAIN: 17.75", "17.75"},
        {query<&driver::get_optimal_gain>(), "OFG", "OFG: 18.25", "18.25"},
        {query<&driver::get_fw_version>(), "VER", "OPT48 FW 2.1.4", "OPT48 FW 2.1.4"},
        {query<&driver::get_fw_version>(), "VER", "", ""},
        {query<&driver::get_case_temperature>(), "MT", "MT: 45.5", "45.5"},
        {query<&driver::get_module_status>(), "MST", "MST: OK", "ok"},
        {query<&driver::get_module_status>(), "MST", "MST: ES", "eyesafe"},
        {query<&driver::get_module_status>(), "MST", "MST: DIS", "disabled"},
        {query<&driver::get_module_status>(), "MST", "MST: XYZ", "unknown: 'XYZ'"},
        {query<&driver::get_input_photodiode_power>(), "PD 1", "PD 1: -12.5", "-12.5"},
        {query<&driver::get_output_photodiode_power>(), "PD 2", "PD 2: 7.5", "7.5"},
        {query<&driver::get_voa_input_photodiode_power>(), "PD 3", "PD 3: 9", "9"},
        {query<&driver::get_voa_output_photodiode_power>(), "PD 4", "PD 4: 6.25", "6.25"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command + " answered '" + row.answer + "'");
        module.set_answer(row.command, row.answer);
        module.clear_received();
        EXPECT_EQ(row.operation(*device), row.result);
        // This compares all that arrived since clear_received, so a second command, a push or a
        // missing carriage return would show up.
        EXPECT_EQ(module.received(), row.command + "\r");
        // Taking the planned answer away gives the command back to the emulator's own state.
        module.set_answer(row.command, std::nullopt);
    }
}

// There are two kinds of refusal. Code -5 quotes an answer that did not fit the expected form; -61
// means that a mode answer was understood but holds no gain, as with "MODE: P 12.0" or with
// nothing after the G.
TEST_F(opt48_fixture, QueriesRefuseAnswersOfTheWrongForm) {
    const std::string gain_mode = "Gain value can only be read in \"G\" mode";
    const struct {
        call operation;
        std::string command;
        std::string answer;
        int code;
        // The name in the message is that of the method which judged the answer: get_active_alarms
        // fails as get_alarm_string, and the photodiode getters fail as get_photodiode_power. The
        // photodiode number is part of the form, so "PD 2: -12.5" is refused as an answer to "PD
        // 1".
        std::string message;
    } rows[] = {
        {query<&driver::get_gain>(), "MODE", "ERR", -5, "get_gain: response 'ERR'"},
        {query<&driver::get_gain>(), "MODE", "MODE: P 12.0", -61, gain_mode},
        {query<&driver::get_gain>(), "MODE", "MODE: G", -61, gain_mode},
        {query<&driver::get_tilt>(), "TILT", "ERR", -5, "get_tilt: response 'ERR'"},
        {query<&driver::get_echo>(), "ECHO", "ECHO: on", -5, "get_echo: response 'ECHO: on'"},
        {query<&driver::get_echo>(), "ECHO", "ECHO: OFFX", -5, "get_echo: response 'ECHO: OFFX'"},
        {query<&driver::get_actual_voa_attenuation>(), "VOA 1 ACT", "VOA 1: 3", -5,
         "get_actual_voa_attenuation: response 'VOA 1: 3'"},
        {query<&driver::get_power_limit>(), "PLIM", "PLIM 20", -5,
         "get_power_limit: response 'PLIM 20'"},
        {query<&driver::get_pump_laser_current>(), "PUMP 1 ILD", "ERR", -5,
         "get_pump_laser_current: response 'ERR'"},
        {query<&driver::get_power_supply_voltage>(), "PS", "PS: V", -5,
         "get_power_supply_voltage: response 'PS: V'"},
        {query<&driver::get_los_mode>(), "LOS", "LOS: X", -5, "get_los_mode: response 'LOS: X'"},
        {query<&driver::get_los_threshold>(), "ALRM LOS THR", "ERR", -5,
         "get_los_threshold: response 'ERR'"},
        {query<&driver::get_alarm_string>(), "AST", "AST", -5, "get_alarm_string: response 'AST'"},
        {query<&driver::get_active_alarms>(), "AST", "ERR", -5, "get_alarm_string: response 'ERR'"},
        {query<&driver::get_tx_power>(), "POUT", "PIN: 1", -5, "get_tx_power: response 'PIN: 1'"},
        {query<&driver::get_rx_power>(), "PIN", "ERR", -5, "get_rx_power: response 'ERR'"},
        {query<&driver::get_actual_gain>(), "GAIN", "", -5, "get_actual_gain: response ''"},
        {query<&driver::get_optimal_gain>(), "OFG", "ERR", -5, "get_optimal_gain: response 'ERR'"},
        {query<&driver::get_case_temperature>(), "MT", "ERR", -5,
         "get_case_temperature: response 'ERR'"},
        {query<&driver::get_module_status>(), "MST", "MS: OK", -5,
         "get_module_status: response 'MS: OK'"},
        {query<&driver::get_input_photodiode_power>(), "PD 1", "PD 2: -12.5", -5,
         "get_photodiode_power: response 'PD 2: -12.5'"},
        {query<&driver::get_voa_output_photodiode_power>(), "PD 4", "PD 4:", -5,
         "get_photodiode_power: response 'PD 4:'"},
    };
    auto seen = std::make_shared<counting_observer>();
    device->set_module_observer(seen);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command + " answered '" + row.answer + "'");
        module.set_answer(row.command, row.answer);
        // One observer serves the whole table and its counters keep growing, so a row is judged by
        // the difference.
        const int errors = seen->error_answers;
        const int bad = seen->bad_answers;
        const auto e = error_of([&] { row.operation(*device); });
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.message, row.message);
        // ERR is the module refusing; other answers of the wrong form could
        // not be read; an answer that parsed (-61) is neither.
        const bool refusal = row.answer == "ERR";
        // An empty answer falls in this group too: for GAIN it gives -5 and adds one bad answer.
        const bool unreadable = !refusal && row.code == -5;
        EXPECT_EQ(seen->error_answers - errors, refusal ? 1 : 0);
        EXPECT_EQ(seen->bad_answers - bad, unreadable ? 1 : 0);
        module.set_answer(row.command, std::nullopt);
    }
}

// Gain and tilt go out with six decimals; attenuation, power limit and LOS threshold go out with
// two. A row runs twice, first with the module's own empty answer and then with ERR.
TEST_F(opt48_fixture, SettingsSendExactBytesAndSucceedOnlyOnAnEmptyAnswer) {
    const struct {
        std::function<void(driver&)> operation;
        std::string bytes;
        std::string name;
    } rows[] = {
        {[](driver& d) { d.set_gain(17.5f); }, "MODE G 17.500000\r", "set_gain"},
        {[](driver& d) { d.set_gain(14.0f); }, "MODE G 14.000000\r", "set_gain"},  // limits
        {[](driver& d) { d.set_gain(23.0f); }, "MODE G 23.000000\r", "set_gain"},  // accepted
        {[](driver& d) { d.set_tilt(-2.0f); }, "TILT -2.000000\r", "set_tilt"},
        {[](driver& d) { d.set_tilt(1.25f); }, "TILT 1.250000\r", "set_tilt"},
        {[](driver& d) { d.set_wanted_voa_attenuation(3.5f); }, "VOA 1 SET 3.50\r",
         "set_wanted_voa_attenuation"},
        {[](driver& d) { d.set_power_limit(20.0f); }, "PLIM 20.00\r", "set_power_limit"},
        {[](driver& d) { d.set_los_threshold(-30.0f); }, "ALRM LOS THR -30.00\r",
         "set_los_threshold"},
        {[](driver& d) { d.set_los_mode("N"); }, "LOS N\r", "set_los_mode"},
        {[](driver& d) { d.set_echo(true); }, "ECHO ON\r", "set_echo"},
        {[](driver& d) { d.set_echo(false); }, "ECHO OFF\r", "set_echo"},
        {[](driver& d) { EXPECT_TRUE(d.boot_device(true)); }, "BOOT\r", "boot_device"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        module.clear_received();
        EXPECT_NO_THROW(row.operation(*device));
        EXPECT_EQ(module.received(), row.bytes);
        // With echo left on, the module would send later commands back, and the settings, which
        // accept nothing but an empty answer, would fail on that text.
        module.set_echo(false);  // undo "ECHO ON"

        // Answers are planned by the line without its carriage return, so "PLIM 20.00\r" is cut to
        // "PLIM 20.00".
        const std::string line = row.bytes.substr(0, row.bytes.size() - 1);
        // Now the same call has to raise. For boot_device that means the EXPECT_TRUE inside the
        // row's lambda is left before it can compare anything.
        module.set_answer(line, "ERR");
        const auto e = error_of([&] { row.operation(*device); });
        EXPECT_EQ(e.code, -5);
        EXPECT_EQ(e.message, row.name + ": response 'ERR'");
        module.set_answer(line, std::nullopt);
    }
}

TEST_F(opt48_fixture, SettingsReachTheModuleAndReadBack) {
    // The fractions here are halves and quarters, which are exact in binary and survive the two
    // decimals that some settings send, so the values read back are compared without a tolerance.
    device->set_gain(17.5f);
    device->set_tilt(-1.5f);
    device->set_power_limit(19.25f);
    device->set_los_mode("N");
    device->set_los_threshold(-28.5f);
    device->set_wanted_voa_attenuation(2.5f);
    EXPECT_EQ(device->get_gain(), 17.5f);
    EXPECT_EQ(device->get_tilt(), -1.5f);
    EXPECT_EQ(device->get_power_limit(), 19.25f);
    EXPECT_EQ(device->get_los_mode(), "N");
    EXPECT_EQ(device->get_los_threshold(), -28.5f);
    EXPECT_EQ(device->get_actual_voa_attenuation(), 2.5f);
    // With false the boot is skipped: the call returns false without raising, and the module's
    // boot count stays at 0.
    EXPECT_FALSE(device->boot_device(false));
    EXPECT_EQ(module.state().boots, 0u);
}

TEST_F(opt48_fixture, ArgumentsOutsideTheirRangeAreRefusedBeforeAnythingIsSent) {
    // Comparisons with nan are false, so a check that refuses values below the minimum or above
    // the maximum would let it through. The range check has to be one that nan fails.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The limits come from the fixture's board description and are printed with one decimal. The
    // values 13.9 and 23.1 lie just outside, while the settings table above shows that 14 and 23
    // themselves are accepted.
    const std::string gain_range =
        "Input parameter <gain> is not within range (14.0 to 23.0 [dB]).";
    const std::string tilt_range = "Input parameter <tilt> is not within range (-2.0 to 2.0).";
    const struct {
        std::function<void(driver&)> operation;
        // Numbers out of range give -22, but an unknown LOS mode gives -5, the code also used for
        // refused answers.
        int code;
        std::string message;
    } rows[] = {
        {[](driver& d) { d.set_gain(13.9f); }, -22, gain_range},
        {[](driver& d) { d.set_gain(23.1f); }, -22, gain_range},
        {[nan](driver& d) { d.set_gain(nan); }, -22, gain_range},
        {[](driver& d) { d.set_tilt(-2.1f); }, -22, tilt_range},
        {[](driver& d) { d.set_tilt(2.1f); }, -22, tilt_range},
        {[](driver& d) { d.set_los_mode("X"); }, -5, "set_los_mode: unknown LOS mode"},
        {[](driver& d) { d.set_los_mode(""); }, -5, "set_los_mode: unknown LOS mode"},
        {[](driver& d) { d.get_photodiode_power(0); }, -22,
         "get_photodiode_power: invalid photodiode number"},
        {[](driver& d) { d.get_photodiode_power(5); }, -22,
         "get_photodiode_power: invalid photodiode number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const auto e = error_of([&] { row.operation(*device); });
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.message, row.message);
    }
    // Checked once after the table: nothing has reached the module since it was set up, neither
    // from the refused calls nor from the construction of the driver.
    EXPECT_EQ(module.received(), "");
}

TEST_F(opt48_fixture, BoardValuesComeFromTheBoardDescription) {
    // The first six values are the maximum, minimum and default of the gain, then the same three
    // for the tilt. The description is shared through instance(), but SetUp writes it again, so
    // this change does not carry over to the next test of the fixture.
    device_tree_lib::instance().set_preamp_config(preamp_config{20, 10, 15, 3, -3, 1, -25});
    lumo_device_accelink_opt0048 other("/dev/LUMO_gpio", "/dev/ttymxc4");
    EXPECT_EQ(other.get_gain_max_threshold(), 20.0f);
    EXPECT_EQ(other.get_gain_min_threshold(), 10.0f);
    EXPECT_EQ(other.get_gain_default(), 15.0f);
    EXPECT_EQ(other.get_tilt_max_threshold(), 3.0f);
    EXPECT_EQ(other.get_tilt_min_threshold(), -3.0f);
    EXPECT_EQ(other.get_tilt_default(), 1.0f);
    // Read once, at construction.
    EXPECT_EQ(device->get_gain_max_threshold(), 23.0f);
}

TEST_F(opt48_fixture, TemperatureMarginFollowsSuccessfulReadingsOnly) {
    // The margin is 100 until a temperature has been read. After that it is 70 minus the reading,
    // here 70 - 45.5 = 24.5.
    EXPECT_EQ(device->get_temperature_margin(), 100.0f);
    module.set_case_temperature(45.5f);
    EXPECT_EQ(device->get_case_temperature(), 45.5f);
    EXPECT_EQ(device->get_temperature_margin(), 24.5f);
    // A refused reading must leave the last margin in place, neither going back to 100 nor using a
    // value that was not read.
    module.set_answer("MT", "ERR");
    EXPECT_THROW(device->get_case_temperature(), dh_error);
    EXPECT_EQ(device->get_temperature_margin(), 24.5f);
}

TEST_F(opt48_fixture, EchoingModuleFailsTheEchoSwitchButIsSwitchedOff) {
    // An echoing module sends "ECHO OFF" back, and the driver takes that text for the answer,
    // which should have been empty. The call therefore raises although the command took effect,
    // and the get_echo below already gets its answer without an echo.
    module.set_echo(true);
    const auto e = error_of([&] { device->set_echo(false); });
    EXPECT_EQ(e.code, -5);
    EXPECT_EQ(e.message, "set_echo: response 'ECHO OFF'");
    EXPECT_FALSE(device->get_echo());
}

TEST_F(opt48_fixture, AnswersOfTheEmulatedModuleFollowItsState) {
    module.set_input_power(-12.0f);
    // The emulated output is input plus gain, -12 + 18 = 6, and is seen both as transmit power and
    // at photodiode 2.
    device->set_gain(18.0f);
    EXPECT_EQ(device->get_rx_power(), -12.0f);
    EXPECT_EQ(device->get_tx_power(), 6.0f);
    EXPECT_EQ(device->get_actual_gain(), 18.0f);
    EXPECT_EQ(device->get_input_photodiode_power(), -12.0f);
    EXPECT_EQ(device->get_output_photodiode_power(), 6.0f);
    EXPECT_TRUE(device->get_active_alarms().empty());

    // No light: loss of signal, and with LOS mode A the output shuts down.
    module.set_input_power(-std::numeric_limits<float>::infinity());
    // Without light the module has no finite power to report, and the driver hands this on as -99
    // for input and output alike.
    EXPECT_EQ(device->get_rx_power(), -99.0f);
    EXPECT_EQ(device->get_tx_power(), -99.0f);
    EXPECT_EQ(device->get_pump_laser_current(), 0.0f);
    // The planned alarm joins the LOS alarm that the missing light still raises, so both words are
    // expected.
    module.set_extra_alarms("PSA");
    EXPECT_EQ(device->get_active_alarms(), (std::set<std::string>{"LOS", "PSA"}));
    module.set_module_status("ES");
    EXPECT_EQ(device->get_module_status(), "eyesafe");
}

TEST_F(opt48_fixture, SilentModuleFailsWithTheSerialErrorAndTheDriverStaysUsable) {
    // The pair holds the read time-out and the number of pushes. A push is a lone carriage return,
    // which can get a stalled answer moving.
    lumo_device_accelink_opt0048 impatient("/dev/LUMO_gpio", "/dev/ttymxc4", {20ms, 1});
    testbed::opt48_faults faults;
    faults.silent = true;
    module.set_faults(faults);
    const auto e = error_of([&] { impatient.get_gain(); });
    EXPECT_EQ(e.code, -5);
    // Nothing follows the colon because not a single byte was read before the driver gave up.
    EXPECT_EQ(e.message, "uartRead Timeout at serial read, read so far:");
    EXPECT_EQ(module.lines(), (std::vector<std::string>{"MODE\r", "\r"}));  // one push

    module.set_faults({});
    // Giving up does not close the driver: the next call goes out as usual, and its good exchange
    // marks the line as answering.
    EXPECT_EQ(impatient.get_gain(), 18.0f);
    EXPECT_TRUE(impatient.serial_line_answering());
}

TEST_F(opt48_fixture, LineFaultsBetweenExchanges) {
    testbed::opt48_faults faults;

    // Bytes after the prompt are dropped by the next command's flush.
    faults.after_prompt = "MT: 99";
    module.set_faults(faults);
    // This exchange leaves "MT: 99" behind its prompt. Without the flush, the temperature query
    // would take those bytes for its answer and give 99 instead of 35.
    EXPECT_EQ(device->get_tilt(), 0.0f);
    EXPECT_EQ(device->get_case_temperature(), 35.0f);

    // Noise instead of an answer.
    faults = {};
    faults.garbage = true;
    module.set_faults(faults);
    const auto e = error_of([&] { device->get_tilt(); });
    EXPECT_EQ(e.code, -5);
    // The test does not fix what the noise looks like, so the message is compared up to the
    // opening quote alone.
    EXPECT_EQ(e.message.rfind("get_tilt: response '", 0), 0u) << e.message;

    // A module that refuses everything.
    faults = {};
    faults.error_answers = true;
    module.set_faults(faults);
    EXPECT_EQ(error_of([&] { device->get_fw_version(); }).code, 0);  // no check of its own
    // The version has no form to be checked against, so ERR is returned as if it were the version
    // text and no exception tells the caller.
    EXPECT_EQ(device->get_fw_version(), "ERR");
    EXPECT_EQ(error_of([&] { device->set_gain(18.0f); }).message, "set_gain: response 'ERR'");

    // An answer that stops halfway and is finished by the push.
    lumo_device_accelink_opt0048 pushing("/dev/LUMO_gpio", "/dev/ttymxc4", {200ms, 5});
    faults = {};
    faults.hold_after = 6;  // "\r\nMT: ", then "35.0\r\n>" after the push
    module.set_faults(faults);
    msg_log::capture cap;
    EXPECT_EQ(pushing.get_case_temperature(), 35.0f);
    // Six bytes arrive before the pause, but the logged length is 4: the carriage return and the
    // line feed in front of "MT: " are not counted. One push of the five allowed must be enough.
    const auto pushes = cap.records("read");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(
        pushes[0].message.rfind(
            "Error reading char; giving a push; length: 4, retries:1, read so far: 'MT: '", 0),
        0u)
        << pushes[0].message;
}

TEST_F(opt48_fixture, ConcurrentCommandsNeverInterleaveOnTheLine) {
    testbed::opt48_faults faults;
    faults.trickle = 100us;  // long answers, so that an unserialised exchange would overlap
    module.set_faults(faults);
    // Three threads run this with queries that differ in prefix and value, so an answer reaching
    // the wrong caller is either refused or fails the comparison.
    auto worker = [](const std::function<float()>& get, float expected) {
        for (int i = 0; i < 20; ++i) {
            // An exception that leaves the function of a std::thread ends the whole process, so it
            // is turned into a test failure here.
            try {
                EXPECT_EQ(get(), expected);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    };
    std::thread a(
        worker, [this] { return device->get_gain(); }, 18.0f);
    std::thread b(
        worker, [this] { return device->get_power_limit(); }, 20.0f);
    // The test's own thread is the third worker. The other two are joined afterwards, since
    // destroying a std::thread that is still joinable ends the process.
    worker([this] { return device->get_case_temperature(); }, 35.0f);
    a.join();
    b.join();
}

TEST_F(opt48_fixture, PinsDoNotWaitForASerialExchange) {
    // The long time-out without pushes keeps get_gain waiting until the prompt injected below ends
    // its read.
    lumo_device_accelink_opt0048 slow("/dev/LUMO_gpio", "/dev/ttymxc4", {10000ms, 0});
    testbed::opt48_faults faults;
    faults.silent = true;
    module.set_faults(faults);
    auto pending =
        std::async(std::launch::async, [&slow] { return error_of([&] { slow.get_gain(); }); });
    ASSERT_TRUE(module.wait_for_lines(1, 10s));

    gpio.set_level(3, 1);
    EXPECT_TRUE(slow.get_pin_LOS_Alarm());  // while get_gain holds the command mutex
    // Shows that the pin was read during the exchange and not after it: get_gain has still not
    // returned.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

    // A bare prompt completes the answer, so get_gain fails on the form of the empty text and not
    // on the time-out.
    module.inject(">");  // ends the waiting read with an empty answer
    const auto e = pending.get();
    EXPECT_EQ(e.code, -5);
    EXPECT_EQ(e.message, "get_gain: response ''");
}

}  // namespace

namespace {

TEST_F(opt48_fixture, CallersQueuedBehindAGiveUpFailAtOnceAndAGoodExchangeClearsIt) {
    // The four callers must be queued before the first call gives up, so the time-out has to leave
    // their threads time to start, yet be short enough to wait out.
    driver impatient("/dev/LUMO_gpio", "/dev/ttymxc4", {300ms, 1});
    // The handler can run on the threads started below, so the vector is guarded on writing and on
    // the final read.
    std::mutex statuses_mutex;
    std::vector<unsigned int> statuses;
    impatient.communication_status_handler = [&](unsigned int s) {
        std::lock_guard lock(statuses_mutex);
        statuses.push_back(s);
    };
    testbed::opt48_faults faults;
    faults.silent = true;
    module.set_faults(faults);

    auto first =
        std::async(std::launch::async, [&] { return error_of([&] { impatient.get_gain(); }); });
    ASSERT_TRUE(module.wait_for_lines(1, 10s));
    // The tasks refer to these elements. The futures are declared later and thus destroyed first,
    // waiting for their tasks while the functions still exist.
    const std::function<void()> queued_calls[] = {
        [&] { impatient.get_tilt(); },
        [&] { impatient.set_gain(18.0f); },
        [&] { impatient.get_power_limit(); },
        [&] { impatient.get_input_photodiode_power(); },
    };
    std::vector<std::future<dh_error>> queued;
    for (const auto& c : queued_calls)
        queued.push_back(std::async(std::launch::async, [&c] { return error_of(c); }));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Waits until the callers are blocked on the line. One that came late would find the line free
    // again and try it for itself, which would add a push to the lines compared below.
    while (impatient.waiting_for_line() < queued.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(impatient.waiting_for_line(), queued.size());

    // The first call uses up its time-out and its push and gets the serial error. The four behind
    // it are refused at once with a message of their own, instead of waiting out the same silence
    // one after another.
    EXPECT_EQ(first.get().message, "uartRead Timeout at serial read, read so far:");
    for (auto& q : queued) {
        const auto e = q.get();
        EXPECT_EQ(e.code, -5);
        EXPECT_EQ(e.message, driver::not_answering_message);
    }
    // One give-up on the line: the first command and its push, nothing else.
    EXPECT_EQ(module.lines(), (std::vector<std::string>{"MODE\r", "\r"}));
    EXPECT_FALSE(impatient.serial_line_answering());

    // A caller that finds the line free tries it again: a push first, to
    // bring the line back into step, which goes unanswered too.
    EXPECT_EQ(error_of([&] { impatient.get_tilt(); }).message,
              "uartWrite Timeout at serial read, read so far:");
    // The module answers again: the next call works at once.
    module.set_faults({});
    EXPECT_EQ(impatient.get_gain(), 18.0f);
    // A wrong answer is still an answer: the line is fine.
    module.set_answer("TILT", "ERR");
    EXPECT_EQ(error_of([&] { impatient.get_tilt(); }).message, "get_tilt: response 'ERR'");
    std::lock_guard lock(statuses_mutex);
    // The entries are 1 for the give-up, 1 for the failed get_tilt, 0 for the good gain and 0 for
    // the ERR answer. The four queued callers add none, as they did not use the line.
    EXPECT_EQ(statuses, (std::vector<unsigned int>{1, 1, 0, 0}));
}

// How the module answers one step of a run: n normally, g with noise, e
// with ERR (each to get_tilt), v with noise to get_fw_version, which takes
// any answer.
void answer_step(driver& d, testbed::opt48_module& module, char step) {
    // Built afresh for the step, so the fault of the step before ends here; for n no fault is set.
    testbed::opt48_faults faults;
    faults.garbage = step == 'g' || step == 'v';
    faults.error_answers = step == 'e';
    module.set_faults(faults);
    // Called without error_of, because the noise has to be accepted as a version; an exception
    // here would fail the test.
    if (step == 'v')
        d.get_fw_version();
    else
        static_cast<void>(error_of([&] { d.get_tilt(); }));
}

// Take "ggegg": two unreadable answers report nothing, ERR reports 0 and restarts the count, and
// the last two bring it to 2 again, so {0} is all that is heard. In "gggg" the third and the
// fourth answer report 1 each.
TEST_F(opt48_fixture, UnreadableAnswersFailTheLineFromTheThirdInARowErrAnswersDoNot) {
    const struct {
        const char* steps;
        std::vector<unsigned int> statuses;  // what communication_status_handler hears
        const char* why;
    } rows[] = {
        {"gg", {}, "two are not yet a failing line"},
        {"gggg", {1, 1}, "the third and every further one are"},
        {"gggn", {1, 0}, "a good answer clears it"},
        {"ggngg", {0}, "a good answer starts the count again"},
        {"ggegg", {0}, "so does ERR, which is an answer of the module"},
        {"eee", {0, 0, 0}, "ERR never fails the line"},
        {"ggvg", {1}, "an answer taken as it is neither counts nor resets"},
        {"ngggn", {0, 1, 0}, "good, failing, good"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.steps) + ": " + row.why);
        // A new driver has no unreadable answers behind it, so the count from one row cannot run
        // on into the next.
        driver d("/dev/LUMO_gpio", "/dev/ttymxc4");
        std::vector<unsigned int> statuses;
        d.communication_status_handler = [&](unsigned int s) { statuses.push_back(s); };
        auto seen = std::make_shared<counting_observer>();
        d.set_module_observer(seen);
        int garbage = 0;
        int refusals = 0;
        for (const char* step = row.steps; *step != '\0'; ++step) {
            answer_step(d, module, *step);
            // A step of v is left out of both counts: its noise was returned as a version, so the
            // observer hears of no bad answer.
            garbage += *step == 'g' ? 1 : 0;
            refusals += *step == 'e' ? 1 : 0;
        }
        EXPECT_EQ(statuses, row.statuses);
        EXPECT_EQ(seen->bad_answers, garbage);
        EXPECT_EQ(seen->error_answers, refusals);
    }
}

TEST_F(opt48_fixture, RunOfErrAnswersIsLoggedWhenItStartsAndWhenItEnds) {
    msg_log::capture cap;
    answer_step(*device, module, 'n');
    answer_step(*device, module, 'e');  // the run starts
    module.set_faults({});
    // The key is the command as it is sent, 20 with two decimals. The faults are cleared first, so
    // that this planned answer alone causes the refusal.
    module.set_answer("PLIM 20.00", "ERR");  // a refused setting belongs to it
    EXPECT_EQ(error_of([&] { device->set_power_limit(20.0f); }).message,
              "set_power_limit: response 'ERR'");
    module.set_answer("PLIM 20.00", std::nullopt);
    answer_step(*device, module, 'g');  // noise neither ends it nor counts
    answer_step(*device, module, 'e');
    answer_step(*device, module, 'n');  // the run ends
    answer_step(*device, module, 'n');
    answer_step(*device, module, 'e');  // a new one starts
    // The run holds three ERR answers: get_tilt, the power limit and get_tilt again. The noise
    // between them is not counted, and a good answer with no run before it logs nothing, so the
    // lines are start, end and start.
    const auto log = cap.records("lumo_device_faults");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].severity, msg_log::warning);
    EXPECT_EQ(
        log[0].message.rfind("module on /dev/ttymxc4 refuses commands: get_tilt answered ERR", 0),
        0u)
        << log[0].message;
    EXPECT_EQ(log[1].severity, msg_log::info);
    EXPECT_EQ(log[1].message.rfind("module on /dev/ttymxc4 accepts commands again after 3 ERR "
                                   "answers",
                                   0),
              0u)
        << log[1].message;
    EXPECT_EQ(log[2].severity, msg_log::warning);
}

TEST_F(opt48_fixture, EndlessAnswerWithoutPromptEndsTheExchange) {
    // A time-out that a loaded machine's pauses between bytes never reach:
    // the cap ends this exchange, not the clock.
    driver impatient("/dev/LUMO_gpio", "/dev/ttymxc4", {3s, 1});
    // The text alone is ten bytes longer than the cap, so the limit is passed before the prompt
    // can end the answer.
    module.set_answer("VER", std::string(uart_device::max_answer_bytes + 10, 'x'));
    // The module's answer is cut by the cap before its prompt arrives.
    const auto e = error_of([&] { impatient.get_fw_version(); });
    // The code is the same as for a silent module; the two cases can be told apart by the message
    // alone.
    EXPECT_EQ(e.code, -5);
    EXPECT_EQ(e.message.rfind("uartRead Answer too long at serial read, read so far:xxx", 0), 0u)
        << e.message.substr(0, 80);
    module.set_answer("VER", std::nullopt);
    // The rest of the long answer, its prompt included, must not be taken for this one, or the
    // version would come back as a run of x or as empty text.
    EXPECT_EQ(impatient.get_fw_version(), "OPT48 FW 2.1.4");
}

}  // namespace
