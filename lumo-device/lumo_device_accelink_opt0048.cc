/*
 * Drives an amplifier module by two paths: text commands over a serial line, and pins through
 * ioctl requests on a GPIO device. A serial operation takes an exchange_turn, which holds the
 * line, sends one command through exchange(), and parses the answer or hands it to
 * reject_answer(). The turn's destructor then judges the answer, updates the fault counters and
 * reports the communication status before it frees the line. That state belongs to whoever holds
 * the line. Pin requests don't take the line, except in the reset pulse, and keep a failure count
 * of their own.
 */
#include "lumo-device/lumo_device_accelink_opt0048.hh"

#include "common/dh_error.hh"
#include "platform/device_tree_lib/device_tree_lib.hh"
#include "platform/msg_log/msg_log.hh"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <thread>

using dh::api::dh_error;

namespace {

// Pin addresses as they are put, unchanged, into the requests to the GPIO device.
constexpr std::uint16_t pin_reset = 1;
constexpr std::uint16_t pin_pump_current_alarm = 2;
constexpr std::uint16_t pin_los_alarm = 3;
constexpr std::uint16_t pin_5 = 5;
constexpr std::uint16_t pin_7 = 7;
constexpr std::uint16_t pin_shutdown = 9;
constexpr std::uint16_t pin_eye_safe = 10;

// Log channel of the module's fault episodes: a line or two per episode, on
// a channel of their own so that a chatty one cannot get them suppressed.
constexpr const char* faults_channel = "lumo_device_faults";

// Fixed notation keeps exponents out of the commands: 3.456 becomes "3.46" and 12 becomes "12.00".
std::string two_decimals(float value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << value;
    return text.str();
}

// The unit brings its own leading blank: "gain", 5, 20 and " [dB]" end in "(5.0 to 20.0 [dB]).".
// The limits are rounded to one decimal for the text only; the callers compare the exact values.
std::string range_message(const char* parameter, float min, float max, const char* unit) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "Input parameter <" << parameter
         << "> is not within range (" << min << " to " << max << unit << ").";
    return text.str();
}

// Searching backwards from position 0 can match at the start only, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Replaces infinity of either sign, which sscanf's %f accepts as "inf" or "-inf". NaN passes
// through unchanged.
float infinite_to(float value, float replacement) {
    return std::isinf(value) ? replacement : value;
}

}  // namespace

// The gain and tilt limits are read from the device tree once, here, so the range checks use the
// same values for the object's whole life. The temperature margin stays at 100 until the first
// successful get_case_temperature().
lumo_device_accelink_opt0048::lumo_device_accelink_opt0048(const std::string& gpio_path,
                                                           const std::string& uart_path,
                                                           const uart_settings& settings)
    : uart_mixin(uart_path, settings),
      uart_path_(uart_path),
      gpio_path_(gpio_path),
      gain_max_(device_tree_lib::instance().get_preamp_config_maxgain()),
      gain_min_(device_tree_lib::instance().get_preamp_config_mingain()),
      gain_default_(device_tree_lib::instance().get_preamp_config_gain()),
      tilt_max_(device_tree_lib::instance().get_preamp_config_maxtilt()),
      tilt_min_(device_tree_lib::instance().get_preamp_config_mintilt()),
      tilt_default_(device_tree_lib::instance().get_preamp_config_tilt()),
      temperature_margin_(100.0f),
      gpio_fd_(::open(gpio_path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Without its GPIO device the object is not created, so the pin methods can count on an open
    // descriptor.
    if (!gpio_fd_)
        throw std::system_error(errno, std::generic_category(),
                                "Failed to open lumo device file " + gpio_path);
}

lumo_device_accelink_opt0048::~lumo_device_accelink_opt0048() = default;

// --- serial exchanges -------------------------------------------------------

void lumo_device_accelink_opt0048::line_lock::lock() {
    // Waits for the line however long it takes, whatever give-ups happen meanwhile. The reset
    // pulse takes the line this way.
    std::unique_lock hold(mutex_);
    ++waiting_;
    free_.wait(hold, [this] { return !busy_; });
    --waiting_;
    busy_ = true;
}

// Takes the line, or returns false when an exchange gave up while this caller waited. Example: B
// and C wait with seen = 4; the holder times out and give_ups_ becomes 5; both wake and return
// false instead of each sitting through a timeout. D, arriving afterwards, starts with seen = 5
// and gets its own try, so a recovered module is noticed.
bool lumo_device_accelink_opt0048::line_lock::lock_unless_given_up() {
    std::unique_lock hold(mutex_);
    auto seen = give_ups_;
    ++waiting_;
    for (;;) {
        // Tested before busy_, because after a give-up the line is usually free and the waiter
        // would otherwise take it and wait out the silent module itself.
        if (give_ups_ != seen) {
            if (!answering_) {
                --waiting_;
                return false;
            }
            seen = give_ups_;  // the line answered again since: wait on
        }
        // mutex_ is held from this test until busy_ is set below, so two waiters cannot both find
        // the line free.
        if (!busy_) break;
        free_.wait(hold);
    }
    --waiting_;
    busy_ = true;
    return true;
}

// A waiter that leaves because of a give-up does not wake another, so waking just one here could
// leave the others asleep beside a free line.
void lumo_device_accelink_opt0048::line_lock::unlock() {
    {
        // The inner scope releases mutex_ before the wake-up, so that the woken threads don't run
        // straight into it.
        std::lock_guard hold(mutex_);
        busy_ = false;
    }
    // Every waiter checks whether the exchange that ended gave up.
    free_.notify_all();
}

// Must be called while the line is still held: the waiters woken by unlock() then find the new
// count and state. The count tells a waiter that a give-up happened during its wait, which
// answering_ alone could not.
void lumo_device_accelink_opt0048::line_lock::report(bool answered) {
    std::lock_guard hold(mutex_);
    answering_ = answered;
    if (!answered) ++give_ups_;
}

bool lumo_device_accelink_opt0048::line_lock::answering() const {
    std::lock_guard hold(mutex_);
    return answering_;
}

// A snapshot: the number can change as soon as mutex_ is released.
std::size_t lumo_device_accelink_opt0048::line_lock::waiting() const {
    std::lock_guard hold(mutex_);
    return waiting_;
}

// If the line is refused, the constructor throws and the destructor does not run, so a line that
// was not taken is not unlocked. Clearing answer_ means that an operation which fails before its
// exchange, say on a range check, leaves nothing to judge.
lumo_device_accelink_opt0048::exchange_turn::exchange_turn(lumo_device_accelink_opt0048& device)
    : device_(device) {
    if (!device_.command_mutex_.lock_unless_given_up()) throw dh_error(-5, not_answering_message);
    device_.answer_ = answer_kind::none;
}

// Judging comes first because answer_ and the fault counters belong to the holder of the line;
// once unlocked, the next turn could overwrite them. This also runs while an exception from
// reject_answer() unwinds, so a rejected answer is judged too.
lumo_device_accelink_opt0048::exchange_turn::~exchange_turn() {
    device_.judge_answer();
    device_.command_mutex_.unlock();
}

// Takes no turn, so it returns promptly even while an exchange is waiting for a silent module.
std::size_t lumo_device_accelink_opt0048::waiting_for_line() const {
    return command_mutex_.waiting();
}

bool lumo_device_accelink_opt0048::serial_line_answering() const {
    return command_mutex_.answering();
}

// Only notes a failure for exchange() to act on. Zero is ignored because a completed transfer does
// not yet prove the answer usable; judge_answer() reports the good status.
void lumo_device_accelink_opt0048::on_communication_status(unsigned int status) {
    if (status != 0) exchange_status_ = status;
}

// Sends one command and returns its answer. The caller must hold an exchange_turn, since the
// status and answer fields used here have no lock of their own.
std::string lumo_device_accelink_opt0048::exchange(const std::string& command) {
    // Cleared so that a failure left from an earlier exchange is not blamed on this one.
    exchange_status_ = 0;
    answer_ = answer_kind::none;
    std::string answer;
    try {
        uartWrite(command);
        answer = uartRead();
    } catch (...) {
        // Only a failure of the line itself (reported by the serial base)
        // changes the line's state.
        if (exchange_status_ != 0) {
            // Recorded before the turn ends, so the waiters that unlock() wakes already see the
            // give-up.
            command_mutex_.report(false);
            report_status(exchange_status_);
        }
        // answer_ is still none here, so judge_answer() leaves the status just reported and the
        // fault counters as they are.
        throw;
    }
    // Whatever it says, the module answers: callers waiting for the line
    // need not give up. Whether the answer is of use is judged when the
    // operation ends.
    command_mutex_.report(true);
    // Provisional: reject_answer() changes it when the caller cannot use the text.
    answer_ = answer_kind::good;
    return answer;
}

// Throws on every path, which is why get_echo() can end with this call and no return. Only the
// exact text "ERR" counts as a refusal; any other unusable text counts as unreadable. Clients get
// code -5 for both.
void lumo_device_accelink_opt0048::reject_answer(const char* operation, const std::string& answer) {
    answer_ = answer == "ERR" ? answer_kind::refused : answer_kind::unreadable;
    answer_operation_ = operation;
    throw dh_error(-5, std::string(operation) + ": response '" + answer + "'");
}

// Turns the outcome of one operation into log lines, observer calls and the communication status.
// Runs with the line held, once per turn.
void lumo_device_accelink_opt0048::judge_answer() {
    const answer_kind kind = answer_;
    answer_ = answer_kind::none;
    switch (kind) {
        case answer_kind::none:
            return;
        case answer_kind::good:
            // A usable answer ends both kinds of fault episode: the run of unreadable answers and
            // the series of refusals.
            unreadable_in_a_row_ = 0;
            if (refusals_ != 0) {
                MSG_LOG(msg_log::info, faults_channel)
                    << "module on " << uart_path_ << " accepts commands again after " << refusals_
                    << " ERR answers" << msg_log::getCodeTrace(__FILE__, __LINE__);
                refusals_ = 0;
            }
            report_status(0);
            return;
        case answer_kind::refused:
            if (observer_) observer_->error_answer();
            // A refusal is readable text, so it breaks a run of unreadable answers.
            unreadable_in_a_row_ = 0;
            // The old count is tested, so only the first refusal of an episode is logged. Ten in a
            // row give one warning, and the next good answer logs "after 10 ERR answers".
            if (refusals_++ == 0)
                MSG_LOG(msg_log::warning, faults_channel)
                    << "module on " << uart_path_ << " refuses commands: " << answer_operation_
                    << " answered ERR" << msg_log::getCodeTrace(__FILE__, __LINE__);
            report_status(0);  // a refusal is an answer: the line works
            return;
        case answer_kind::unreadable:
            if (observer_) observer_->bad_answer();
            // Stops counting at the limit, so a long fault cannot overflow the counter. If the
            // limit were 3, two unreadable answers would leave the reported status as it was, and
            // the third and each later one would report 1.
            if (unreadable_in_a_row_ < unreadable_answers_failing) ++unreadable_in_a_row_;
            if (unreadable_in_a_row_ >= unreadable_answers_failing) report_status(1);
            return;
    }
}

// Nothing may escape: this runs in the destructor of exchange_turn, where an exception would end
// the program, and inside the catch block of exchange(), where it would replace the real error.
// The line is held during the call, so a handler that started a serial operation on this device
// would wait for itself forever.
void lumo_device_accelink_opt0048::report_status(unsigned int status) {
    try {
        communication_status_handler(status);
    } catch (const std::exception& e) {
        MSG_LOG(msg_log::error, "lumo_device") << "communication status handler threw: " << e.what()
                                               << msg_log::getCodeTrace(__FILE__, __LINE__);
    } catch (...) {
        MSG_LOG(msg_log::error, "lumo_device")
            << "communication status handler threw" << msg_log::getCodeTrace(__FILE__, __LINE__);
    }
}

// A setting is acknowledged by an empty answer; any text at all, "ERR" included, makes it fail.
void lumo_device_accelink_opt0048::exchange_setting(const char* operation,
                                                    const std::string& command) {
    const std::string answer = exchange(command);
    if (!answer.empty()) reject_answer(operation, answer);
}

// With false it returns before taking a turn, so it neither waits for the line nor fails on a
// silent module.
bool lumo_device_accelink_opt0048::boot_device(bool boot) {
    if (!boot) return false;
    const exchange_turn turn(*this);
    exchange_setting("boot_device", "BOOT\r");
    return true;
}

std::string lumo_device_accelink_opt0048::get_module_status() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("MST\r");
    if (!starts_with(answer, "MST: ")) reject_answer("get_module_status", answer);
    // Five is the length of "MST: ", blank included. A state not listed below still counts as a
    // good answer: "MST: XY" returns "unknown: 'XY'".
    const std::string state = answer.substr(5);
    if (state == "OK") return "ok";
    if (state == "ES") return "eyesafe";
    if (state == "DIS") return "disabled";
    return "unknown: '" + state + "'";
}

bool lumo_device_accelink_opt0048::get_echo() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("ECHO\r");
    if (answer == "ECHO: ON") return true;
    if (answer == "ECHO: OFF") return false;
    reject_answer("get_echo", answer);
}

void lumo_device_accelink_opt0048::set_echo(bool on) {
    const exchange_turn turn(*this);
    exchange_setting("set_echo", on ? "ECHO ON\r" : "ECHO OFF\r");
}

// Answered from the value read at construction, without an exchange, so it works while the module
// is silent. The same holds for the other gain and tilt limits and defaults.
float lumo_device_accelink_opt0048::get_gain_min_threshold() {
    return gain_min_;
}
float lumo_device_accelink_opt0048::get_gain_max_threshold() {
    return gain_max_;
}
float lumo_device_accelink_opt0048::get_gain_default() {
    return gain_default_;
}

// Reads the gain from the module's mode setting, whereas get_actual_gain() asks with a separate
// command. "MODE: G 17.50" fills both fields and gives 17.5.
float lumo_device_accelink_opt0048::get_gain() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("MODE\r");
    char mode = 0;
    float gain = 0.0f;
    const int fields = std::sscanf(answer.c_str(), "MODE: %c %f", &mode, &gain);
    // Below 1 covers both a mismatch (0) and an empty answer, for which sscanf returns EOF, a
    // negative number.
    if (fields < 1) reject_answer("get_gain", answer);
    // Thrown directly rather than through reject_answer(): the module answered properly, so this
    // must not count as a communication fault.
    if (fields != 2 || mode != 'G')
        throw dh_error(-61, "Gain value can only be read in \"G\" mode");
    if (std::isnan(gain)) return 0.0f;
    return infinite_to(gain, -99.0f);
}

void lumo_device_accelink_opt0048::set_gain(const float& gain) {
    const exchange_turn turn(*this);
    // Written so that NaN fails too: it is in no range and the module cannot
    // take it.
    if (!(gain >= gain_min_ && gain <= gain_max_))
        throw dh_error(-22, range_message("gain", gain_min_, gain_max_, " [dB]"));
    exchange_setting("set_gain", "MODE G " + std::to_string(gain) + "\r");
}

float lumo_device_accelink_opt0048::get_tilt_min_threshold() {
    return tilt_min_;
}
float lumo_device_accelink_opt0048::get_tilt_max_threshold() {
    return tilt_max_;
}
float lumo_device_accelink_opt0048::get_tilt_default() {
    return tilt_default_;
}

float lumo_device_accelink_opt0048::get_tilt() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("TILT\r");
    float tilt = 0.0f;
    if (std::sscanf(answer.c_str(), "TILT: %f", &tilt) != 1) reject_answer("get_tilt", answer);
    return tilt;
}

void lumo_device_accelink_opt0048::set_tilt(const float& tilt) {
    const exchange_turn turn(*this);
    // Both limits are allowed values, and NaN is refused, as in set_gain().
    if (!(tilt >= tilt_min_ && tilt <= tilt_max_))
        throw dh_error(-22, range_message("tilt", tilt_min_, tilt_max_, ""));
    exchange_setting("set_tilt", "TILT " + std::to_string(tilt) + "\r");
}

// Asks for the ACT value, while the setter writes SET, so the number read need not equal the one
// last written.
float lumo_device_accelink_opt0048::get_actual_voa_attenuation() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("VOA 1 ACT\r");
    float attenuation = 0.0f;
    if (std::sscanf(answer.c_str(), "VOA 1 ACT: %f", &attenuation) != 1)
        reject_answer("get_actual_voa_attenuation", answer);
    return attenuation;
}

void lumo_device_accelink_opt0048::set_wanted_voa_attenuation(const float& attenuation) {
    const exchange_turn turn(*this);
    // Sent with two decimals: 3.456 goes out as "VOA 1 SET 3.46".
    exchange_setting("set_wanted_voa_attenuation", "VOA 1 SET " + two_decimals(attenuation) + "\r");
}

float lumo_device_accelink_opt0048::get_input_photodiode_power() {
    return get_photodiode_power(1);
}
float lumo_device_accelink_opt0048::get_output_photodiode_power() {
    return get_photodiode_power(2);
}
float lumo_device_accelink_opt0048::get_voa_input_photodiode_power() {
    return get_photodiode_power(3);
}
float lumo_device_accelink_opt0048::get_voa_output_photodiode_power() {
    return get_photodiode_power(4);
}

// The answer repeats the photodiode's number, and it must match: for n = 3, "PD 3: -12.5" gives
// -12.5, while "PD 2: -12.5" is rejected rather than passed off as photodiode 3.
float lumo_device_accelink_opt0048::get_photodiode_power(unsigned int n) {
    const exchange_turn turn(*this);
    if (n < 1 || n > 4) throw dh_error(-22, "get_photodiode_power: invalid photodiode number");
    const std::string answer = exchange("PD " + std::to_string(n) + "\r");
    int number = 0;
    float power = 0.0f;
    if (std::sscanf(answer.c_str(), "PD %d: %f", &number, &power) != 2 ||
        number != static_cast<int>(n))
        reject_answer("get_photodiode_power", answer);
    return power;
}

std::string lumo_device_accelink_opt0048::get_los_mode() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("LOS\r");
    char mode = 0;
    if (std::sscanf(answer.c_str(), "LOS: %c", &mode) != 1 || (mode != 'A' && mode != 'N'))
        reject_answer("get_los_mode", answer);
    return std::string(1, mode);
}

void lumo_device_accelink_opt0048::set_los_mode(const std::string& mode) {
    // Checked before the turn, so a bad mode fails at once even when the line is busy.
    if (mode != "A" && mode != "N") throw dh_error(-5, "set_los_mode: unknown LOS mode");
    const exchange_turn turn(*this);
    exchange_setting("set_los_mode", "LOS " + mode + "\r");
}

float lumo_device_accelink_opt0048::get_los_threshold() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("ALRM LOS THR\r");
    float threshold = 0.0f;
    // sscanf counts converted values only, so the number is accepted whether or not "dBm" follows.
    // The other formats that end in a unit behave the same way.
    if (std::sscanf(answer.c_str(), "ALRM LOS THR: %f dBm", &threshold) != 1)
        reject_answer("get_los_threshold", answer);
    return threshold;
}

void lumo_device_accelink_opt0048::set_los_threshold(const float& threshold) {
    const exchange_turn turn(*this);
    exchange_setting("set_los_threshold", "ALRM LOS THR " + two_decimals(threshold) + "\r");
}

// Splits the alarm report at its blanks into a set, so a repeated word appears once. It takes no
// turn itself: get_alarm_string() does, and a second turn in the same thread would wait for the
// first forever.
std::set<std::string> lumo_device_accelink_opt0048::get_active_alarms() {
    const std::string report = get_alarm_string();
    std::set<std::string> words;
    // Without this, the loop would insert an empty word for a report with no alarms.
    if (report.empty()) return words;
    std::string::size_type begin = 0;
    for (;;) {
        const auto blank = report.find(' ', begin);
        // For "AB CD", the first pass finds the blank at 2 and takes "AB"; the second starts at 3
        // and finds none, and npos - 3 is still longer than the text, so substr takes the rest,
        // "CD".
        words.insert(report.substr(begin, blank - begin));
        if (blank == std::string::npos) break;
        begin = blank + 1;
    }
    return words;
}

std::string lumo_device_accelink_opt0048::get_alarm_string() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("AST\r");
    // A module with no active alarm answers "AST: ", whose blank the read
    // trims away; that is an empty report, not a malformed one, or raised
    // alarms could never clear.
    if (answer == "AST:") return {};
    if (!starts_with(answer, "AST: ")) reject_answer("get_alarm_string", answer);
    return answer.substr(5);
}

float lumo_device_accelink_opt0048::get_tx_power() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("POUT\r");
    float power = 0.0f;
    if (std::sscanf(answer.c_str(), "POUT: %f", &power) != 1) reject_answer("get_tx_power", answer);
    // An infinite reading becomes -99, so clients get a finite number; get_rx_power() does the
    // same.
    return infinite_to(power, -99.0f);
}

float lumo_device_accelink_opt0048::get_rx_power() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("PIN\r");
    float power = 0.0f;
    if (std::sscanf(answer.c_str(), "PIN: %f", &power) != 1) reject_answer("get_rx_power", answer);
    return infinite_to(power, -99.0f);
}

float lumo_device_accelink_opt0048::get_actual_gain() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("GAIN\r");
    float gain = 0.0f;
    if (std::sscanf(answer.c_str(), "GAIN: %f", &gain) != 1)
        reject_answer("get_actual_gain", answer);
    // Here infinity becomes 0, not the -99 that get_gain() uses.
    return infinite_to(gain, 0.0f);
}

float lumo_device_accelink_opt0048::get_optimal_gain() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("OFG\r");
    float gain = 0.0f;
    if (std::sscanf(answer.c_str(), "OFG: %f", &gain) != 1)
        reject_answer("get_optimal_gain", answer);
    return gain;
}

float lumo_device_accelink_opt0048::get_power_limit() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("PLIM\r");
    float limit = 0.0f;
    if (std::sscanf(answer.c_str(), "PLIM: %f dBm", &limit) != 1)
        reject_answer("get_power_limit", answer);
    return limit;
}

void lumo_device_accelink_opt0048::set_power_limit(const float& limit) {
    const exchange_turn turn(*this);
    exchange_setting("set_power_limit", "PLIM " + two_decimals(limit) + "\r");
}

float lumo_device_accelink_opt0048::get_pump_laser_current() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("PUMP 1 ILD\r");
    float current = 0.0f;
    if (std::sscanf(answer.c_str(), "PUMP 1 ILD: %f mA", &current) != 1)
        reject_answer("get_pump_laser_current", answer);
    return current;
}

float lumo_device_accelink_opt0048::get_power_supply_voltage() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("PS\r");
    float voltage = 0.0f;
    if (std::sscanf(answer.c_str(), "PS: %f V", &voltage) != 1)
        reject_answer("get_power_supply_voltage", answer);
    return voltage;
}

std::string lumo_device_accelink_opt0048::get_fw_version() {
    const exchange_turn turn(*this);
    std::string version = exchange("VER\r");
    // Even "ERR" is returned as the version, so the text can neither start nor end a fault
    // episode. exchange() has still recorded that the line answers.
    answer_ = answer_kind::none;  // any answer will do: it tells nothing
    return version;
}

float lumo_device_accelink_opt0048::get_case_temperature() {
    const exchange_turn turn(*this);
    const std::string answer = exchange("MT\r");
    float temperature = 0.0f;
    if (std::sscanf(answer.c_str(), "MT: %f", &temperature) != 1)
        reject_answer("get_case_temperature", answer);
    // Kept for get_temperature_margin(): 45.5 degrees leave 24.5, and 75 give -5. A failed read
    // doesn't get this far and leaves the previous margin in place.
    temperature_margin_.store(70.0f - temperature);
    return temperature;
}

// Makes no exchange, so the value is only as fresh as the last successful get_case_temperature().
// The atomic lets it be read without the line.
float lumo_device_accelink_opt0048::get_temperature_margin() {
    return temperature_margin_.load();
}

// --- pins ---------------------------------------------------------------------

bool lumo_device_accelink_opt0048::read_module_pin(std::uint16_t address) {
    // The driver puts the pin's level into value of this same request.
    module_gpio_request request{address, 0, 0};
    // errno is saved at once, because the logging and locking in pin_outcome() may change it
    // before the exception is built.
    const int error = ::ioctl(gpio_fd_.get(), MODULE_GPIO_IOC_READ, &request) < 0 ? errno : 0;
    // Comes before the throw so that failed requests are counted as well.
    pin_outcome("read", address, error);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "Failed to read pin value");
    return request.value != 0;
}

void lumo_device_accelink_opt0048::set_module_pin(std::uint16_t address, bool level) {
    const std::uint8_t value = level ? 1 : 0;
    // Logged before the request, so the attempt is on record even when it fails.
    MSG_LOG(msg_log::info, "lumo_device")
        << "ioctl(" << gpio_fd_.get() << ", " << MODULE_GPIO_IOC_SET << ", { address: " << address
        << ", value: " << static_cast<unsigned int>(value) << " })"
        << msg_log::getCodeTrace(__FILE__, __LINE__);
    module_gpio_request request{address, value, 0};
    const int error = ::ioctl(gpio_fd_.get(), MODULE_GPIO_IOC_SET, &request) < 0 ? errno : 0;
    pin_outcome("set", address, error);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "Failed to set pin value");
}

// Logs a GPIO fault once when it starts and once when it ends. Three failures followed by a
// success give one warning and one "after 3 failed requests". Pin requests can come from several
// threads at once, since the serial line's lock does not cover them, hence the atomic count and
// pins_mutex_.
void lumo_device_accelink_opt0048::pin_outcome(const char* request, std::uint16_t address,
                                               int error) {
    if (error == 0) {
        // The usual case, with no failures pending, costs one atomic load and no lock.
        if (pin_failures_.load(std::memory_order_acquire) == 0) return;
        const std::lock_guard lock(pins_mutex_);
        // Reading and clearing in one step lets a single thread claim the count, so that a
        // recovery is logged once.
        const auto failures = pin_failures_.exchange(0, std::memory_order_acq_rel);
        if (failures != 0)  // else another request has logged the recovery
            MSG_LOG(msg_log::info, faults_channel)
                << "GPIO device " << gpio_path_ << " works again: " << request << " of pin "
                << address << " succeeded after " << failures << " failed requests"
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        return;
    }
    if (observer_) observer_->gpio_failed(error);
    // Changing the count and logging under one lock keeps the fault and recovery lines in the
    // order in which the count changed. The observer is called before it, outside the lock.
    const std::lock_guard lock(pins_mutex_);
    if (pin_failures_.fetch_add(1, std::memory_order_acq_rel) == 0)
        MSG_LOG(msg_log::warning, faults_channel)
            << "GPIO device " << gpio_path_ << " failing: " << request << " of pin " << address
            << ": " << std::generic_category().message(error)
            << msg_log::getCodeTrace(__FILE__, __LINE__);
}

bool lumo_device_accelink_opt0048::get_pin_Pump_Current_Alarm() {
    return read_module_pin(pin_pump_current_alarm);
}
bool lumo_device_accelink_opt0048::get_pin_LOS_Alarm() {
    return read_module_pin(pin_los_alarm);
}
bool lumo_device_accelink_opt0048::get_pin_5() {
    return read_module_pin(pin_5);
}
bool lumo_device_accelink_opt0048::get_pin_7() {
    return read_module_pin(pin_7);
}
// Writes a level and leaves it there; the timed pulse is in perform_hw_reset(). This call does not
// wait for the serial line, so it can fall in the middle of an exchange.
void lumo_device_accelink_opt0048::set_pin_RESET_L(bool level) {
    set_module_pin(pin_reset, level);
}
void lumo_device_accelink_opt0048::set_pin_Shutdown_Input(bool level) {
    set_module_pin(pin_shutdown, level);
}
void lumo_device_accelink_opt0048::set_pin_Eye_safe_Input(bool level) {
    set_module_pin(pin_eye_safe, level);
}
bool lumo_device_accelink_opt0048::get_pin_RESET_L() {
    return read_module_pin(pin_reset);
}
bool lumo_device_accelink_opt0048::get_pin_Shutdown_Input() {
    return read_module_pin(pin_shutdown);
}
bool lumo_device_accelink_opt0048::get_pin_Eye_safe_Input() {
    return read_module_pin(pin_eye_safe);
}

// lock_guard uses the lock() that ignores give-ups, so a silent module, the likely reason for a
// reset, does not turn the reset away. No exchange_turn is needed, as there is no answer to judge.
// With false it still waits for the line, then does nothing and returns false.
bool lumo_device_accelink_opt0048::perform_hw_reset(const bool& reset) {
    // Held for the whole pulse so that no command reaches the module between
    // the two edges.
    std::lock_guard lock(command_mutex_);
    if (reset) {
        set_pin_RESET_L(true);
        // Keeps the pin high for at least 1 ms; sleep_for may last longer but not shorter.
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
        set_pin_RESET_L(false);
    }
    return reset;
}

// The pin has the opposite sense: a high shutdown pin reads as disabled.
bool lumo_device_accelink_opt0048::get_enable_device() {
    return !get_pin_Shutdown_Input();
}

void lumo_device_accelink_opt0048::set_enable_device(const bool& enable) {
    // Enabling drives the shutdown pin low, the inverse that get_enable_device() undoes. A
    // set_pin_Shutdown_Input() call changes the same pin, so the later write wins.
    set_pin_Shutdown_Input(!enable);
}
