// Driver of the OPT48 amplifier module: ASCII commands over its UART, control
// and alarm pins through the module GPIO device.
//
// Every serial exchange (write a command, read the answer up to the prompt,
// judge it) runs under one command lock, as does the hardware reset pulse;
// other pin operations are single ioctls, run without a lock. The board's gain
// and tilt limits are read once at construction. Owns the GPIO descriptor and,
// through uart_mixin, the serial port; both close with the object.
//
// The line's state: an exchange whose write or read fails (a silent module
// is given up after the full time-out and pushes) marks the line as not
// answering, and an exchange that gets an answer, whatever it says, clears
// that. Callers that were waiting for the line while an exchange gave up
// fail at once with -5 instead of each waiting a full give-up of their own;
// a caller that finds the line free tries it.
//
// The module's answers: each is judged by its command. An answer the command
// accepts is good; ERR is the module refusing the command, an answer all
// the same; anything else is unreadable. The interface's
// communication_status_handler hears 1 for an exchange whose write or read
// failed and for every unreadable answer from the third in a row on, 0 for
// a good or ERR answer. (get_fw_version takes any answer and reports
// nothing.) A run of ERR answers, and a GPIO device whose requests fail, are
// logged once when they start and once when they end (channel
// lumo_device_faults); every such answer and failed request goes to the
// module_observer.
#pragma once

#include "common/unique_fd.hh"
#include "lumo-device/lumo_device_interface.hh"
#include "lumo-device/module_observer.hh"
#include "uartlib/src/uart_mixin.hh"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The 4-byte record of the module GPIO device's two requests.
struct module_gpio_request {
    std::uint16_t address;  // pin address
    std::uint8_t value;     // level: 0 false, nonzero true
    std::uint8_t padding;
};
static_assert(sizeof(module_gpio_request) == 4);

// _IOR('c', 1, module_gpio_request) and _IOW('c', 2, module_gpio_request).
inline constexpr unsigned long MODULE_GPIO_IOC_READ = 0x80046301;
inline constexpr unsigned long MODULE_GPIO_IOC_SET = 0x40046302;

class lumo_device_accelink_opt0048 : public lumo_device_interface, public uart_mixin {
  public:
    // Opens the UART (115200 baud, no flow control) and then the GPIO device,
    // read-only. Throws std::system_error("Cannot open the serial line
    // <path>", or "Cannot set up ...") for the UART and
    // std::system_error("Failed to open lumo device file <path>") for the
    // GPIO device.
    lumo_device_accelink_opt0048(const std::string& gpio_path, const std::string& uart_path,
                                 const uart_settings& settings = uart_mixin::default_settings);
    ~lumo_device_accelink_opt0048() override;

    // Text of the -5 error that callers queued behind a failed exchange get.
    static constexpr const char* not_answering_message =
        "serial line not answering: the exchange before this one gave up";
    lumo_device_accelink_opt0048(const lumo_device_accelink_opt0048&) = delete;
    lumo_device_accelink_opt0048& operator=(const lumo_device_accelink_opt0048&) = delete;

    bool get_pin_Pump_Current_Alarm() override;
    bool get_pin_LOS_Alarm() override;
    bool get_pin_5() override;
    bool get_pin_7() override;
    void set_pin_RESET_L(bool level) override;
    void set_pin_Shutdown_Input(bool level) override;
    void set_pin_Eye_safe_Input(bool level) override;
    bool get_pin_RESET_L() override;
    bool get_pin_Shutdown_Input() override;
    bool get_pin_Eye_safe_Input() override;

    bool perform_hw_reset(const bool& reset) override;
    bool boot_device(bool boot) override;

    std::string get_module_status() override;
    bool get_echo() override;
    void set_echo(bool on) override;

    float get_gain_min_threshold() override;
    float get_gain_max_threshold() override;
    float get_gain_default() override;
    float get_gain() override;
    void set_gain(const float& gain) override;

    float get_tilt_min_threshold() override;
    float get_tilt_max_threshold() override;
    float get_tilt_default() override;
    float get_tilt() override;
    void set_tilt(const float& tilt) override;

    float get_actual_voa_attenuation() override;
    void set_wanted_voa_attenuation(const float& attenuation) override;

    float get_input_photodiode_power() override;
    float get_output_photodiode_power() override;
    float get_voa_input_photodiode_power() override;
    float get_voa_output_photodiode_power() override;

    std::string get_los_mode() override;
    void set_los_mode(const std::string& mode) override;
    float get_los_threshold() override;
    void set_los_threshold(const float& threshold) override;

    std::set<std::string> get_active_alarms() override;
    std::string get_alarm_string() override;

    float get_tx_power() override;
    float get_rx_power() override;
    float get_actual_gain() override;
    float get_optimal_gain() override;

    float get_power_limit() override;
    void set_power_limit(const float& limit) override;

    float get_pump_laser_current() override;
    float get_power_supply_voltage() override;
    std::string get_fw_version() override;
    float get_case_temperature() override;
    float get_temperature_margin() override;

    bool get_enable_device() override;
    void set_enable_device(const bool& enable) override;

    // Power at photodiode n (1 input, 2 output, 3 attenuator input,
    // 4 attenuator output); any other n is refused with -22.
    float get_photodiode_power(unsigned int n);

    // Calls waiting for the command lock (tests wait on it to know that a
    // caller is queued).
    std::size_t waiting_for_line() const;

    bool serial_line_answering() const override;

    // Records the outcome of the running exchange's write and read.
    void on_communication_status(unsigned int status) override;

    // Who hears of unusable answers and failed GPIO requests (none by
    // default). Set before the first operation.
    void set_module_observer(std::shared_ptr<module_observer> observer) noexcept {
        observer_ = std::move(observer);
    }

    // Unreadable answers in a row that make the line count as failing.
    static constexpr unsigned int unreadable_answers_failing = 3;

  private:
    // The command lock: one exchange or reset pulse at a time, with the
    // line's answering state. lock()/unlock() make it usable with the
    // standard lock guards.
    class line_lock {
      public:
        void lock();
        void unlock();
        // Like lock(), but returns false (without the lock) when an exchange
        // gave up while this caller waited and the line has not answered
        // since.
        bool lock_unless_given_up();
        // The outcome of the exchange that holds the lock.
        void report(bool answered);
        std::size_t waiting() const;
        bool answering() const;

      private:
        mutable std::mutex mutex_;
        std::condition_variable free_;
        bool busy_ = false;
        bool answering_ = true;
        std::uint64_t give_ups_ = 0;
        std::size_t waiting_ = 0;
    };

    // Holds the command lock for one operation; throws dh_error(-5,
    // not_answering_message) when lock_unless_given_up refuses. When the
    // operation ends, the answer it got is judged (judge_answer) before the
    // lock is released.
    class exchange_turn {
      public:
        explicit exchange_turn(lumo_device_accelink_opt0048& device);
        ~exchange_turn();
        exchange_turn(const exchange_turn&) = delete;
        exchange_turn& operator=(const exchange_turn&) = delete;

      private:
        lumo_device_accelink_opt0048& device_;
    };

    // What the operation under way made of the module's answer: none yet
    // (or none to judge), accepted, ERR, or of a form its command does not
    // accept.
    enum class answer_kind { none, good, refused, unreadable };

    // Sends `command` and returns the module's answer, taken as good until
    // reject_answer() says otherwise; the caller holds an exchange_turn.
    std::string exchange(const std::string& command);
    // Sends a setting command, which succeeds only on an empty answer.
    void exchange_setting(const char* operation, const std::string& command);
    // Throws dh_error(-5, "<operation>: response '<answer>'") for an answer
    // its command does not accept, noting it as ERR or unreadable.
    [[noreturn]] void reject_answer(const char* operation, const std::string& answer);
    // The end of an operation: counts, logs and reports its answer.
    void judge_answer();
    // Passes a status to communication_status_handler; what it throws is
    // logged and dropped.
    void report_status(unsigned int status);

    bool read_module_pin(std::uint16_t address);
    void set_module_pin(std::uint16_t address, bool level);
    // Notes the outcome of a GPIO request (`error` 0 for success).
    void pin_outcome(const char* request, std::uint16_t address, int error);

    line_lock command_mutex_;
    // Under command_mutex_: the running exchange's serial status, what its
    // answer was, unreadable answers in a row, the run of ERR answers.
    unsigned int exchange_status_ = 0;
    answer_kind answer_ = answer_kind::none;
    const char* answer_operation_ = "";
    unsigned int unreadable_in_a_row_ = 0;
    std::uint64_t refusals_ = 0;  // ERR answers since the last good one
    std::shared_ptr<module_observer> observer_;
    const std::string uart_path_;
    const std::string gpio_path_;
    // GPIO requests failed since the last that succeeded: read without a
    // lock, changed under pins_mutex_ (which orders the episode's log lines).
    std::atomic<std::uint64_t> pin_failures_{0};
    std::mutex pins_mutex_;
    const float gain_max_;
    const float gain_min_;
    const float gain_default_;
    const float tilt_max_;
    const float tilt_min_;
    const float tilt_default_;
    std::atomic<float> temperature_margin_;
    dh::unique_fd gpio_fd_;
};
