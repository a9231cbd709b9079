// The emulated board: the amplifier module behind /dev/ttymxc4 with its pins
// at /dev/LUMO_gpio, the reset device at /dev/cn9130-reset and the system-on-
// chip's console with its boot loader at /dev/ttymxc3, all on one umockdev
// test bed, kept coherent by a board thread:
//   - the input power carries a little noise and the case temperature drifts
//     slowly around the value last set;
//   - the LOS pin follows the input power against the module's LOS threshold
//     (the module's alarm report does the same), and the module reports LOP
//     while its output power is below lop_threshold_dbm;
//   - the pump-current alarm pin follows the ILD alarm word;
//   - the shutdown pin disables the module's output, the eye-safe pin puts it
//     in eye-safe mode;
//   - while the reset pin is high the module does not answer; when it drops
//     the module restarts with its power-on settings;
//   - a set request on the reset device restarts the boot loader, which
//     counts down and boots by itself.
//
// Lifetime: the constructor builds every device and starts the board thread;
// the destructor stops the thread and removes the devices. The process must
// run under umockdev-wrapper. Threading: every member function is thread-safe
// and may be called from any thread.
#pragma once

#include "testbed/kesta/boot_loader_emulator.hh"
#include "testbed/kesta/reset_device_emulator.hh"
#include "testbed/lumo_gpio/lumo_gpio.hh"
#include "testbed/opt48_module/opt48_module.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace board_emulator {

// Where the boot loader is when the board comes up.
enum class console_start { prompt, booted };

enum class module_answers { normal, silent, garbage, errors };

enum class ioctl_device { lumo_gpio, reset };

struct board_options {
    console_start console = console_start::prompt;
    // Period of the board thread: pin coupling and the reaction to the reset
    // pin and the reset device.
    std::chrono::milliseconds tick{100};
    // Period of the input power noise and the temperature drift.
    std::chrono::milliseconds drift_period{1000};
    float input_noise_db = 0.02f;      // standard deviation
    float temperature_step_c = 0.05f;  // standard deviation of one drift step
    float lop_threshold_dbm = -5.0f;   // output power below this raises LOP
    std::uint32_t seed = std::random_device{}();
};

// What the board looks like now, for the control interface's status.
struct board_status {
    float input_power = 0;         // set-point, dBm
    float case_temperature = 0;    // the module's present reading, °C
    std::set<std::string> alarms;  // raised through the control interface
    module_answers answers = module_answers::normal;
    bool los_pin = false;
    bool shutdown_pin = false;
    bool reset_pin = false;
    unsigned int module_restarts = 0;
    testbed::boot_loader_emulator::stage console = testbed::boot_loader_emulator::stage::off;
    unsigned int console_restarts = 0;
    int lumo_gpio_error = 0;  // errno the module's GPIO requests fail with, 0 when they do not
    int reset_error = 0;      // same for the reset device
};

class board {
  public:
    explicit board(board_options options = {});
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // Input power set-point in dBm; -infinity for no light at all.
    void set_input_power(float dbm);
    // The temperature jumps to `celsius` and then drifts around it.
    void set_case_temperature(float celsius);
    // Alarm words the module reports besides the ones the board computes.
    void raise_alarms(const std::set<std::string>& words);
    void clear_alarms(const std::set<std::string>& words);
    void clear_all_alarms();
    void set_module_answers(module_answers answers);
    // Makes every ioctl of the device fail with `error` (0: they succeed
    // again).
    void fail_ioctls(ioctl_device device, int error);
    // Restarts the boot loader and stops it at its prompt; returns once the
    // prompt is printed.
    void console_to_prompt();
    // Restarts the boot loader as a reset would: it counts down and boots.
    void restart_console();

    // Counts the reset device's requests that the board thread has not
    // handled yet.
    board_status status();

    // What happened on the board since the last call, one line each, for
    // the emulator to print: a reset pulse restarted the module or the
    // console, the console watcher sent Ctrl-C or "boot". At most
    // max_pending_events are kept; older ones are dropped.
    static constexpr std::size_t max_pending_events = 100;
    std::vector<std::string> take_events();

  private:
    void run();
    void drift();
    void handle_gpio_requests();
    void handle_reset_requests();
    // Applies the set-points, the pins and the faults to the module and the
    // pins. Called with mutex_ held.
    void couple();
    void restart_module();
    void apply_faults();
    // Notes what the console received since the last look.
    void watch_console();
    void add_event(std::string text);

    const board_options options_;

    // Declared first: the devices below must go before it.
    testbed::umockdev_bed bed_;
    testbed::lumo_gpio gpio_{bed_};
    testbed::reset_device_emulator reset_{bed_};
    testbed::opt48_module module_;
    testbed::boot_loader_emulator console_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::mt19937 random_;
    float input_setpoint_ = -10.0f;
    float input_noise_ = 0.0f;
    float temperature_setpoint_ = 35.0f;
    float temperature_ = 35.0f;
    std::set<std::string> alarms_;
    module_answers answers_ = module_answers::normal;
    bool in_reset_ = false;
    unsigned int module_restarts_ = 0;
    unsigned int console_restarts_ = 0;
    std::size_t reset_requests_seen_ = 0;
    int lumo_gpio_error_ = 0;
    int reset_error_ = 0;
    std::size_t console_bytes_seen_ = 0;
    std::size_t console_commands_seen_ = 0;
    std::deque<std::string> events_;

    std::thread thread_;
};

const char* name_of(module_answers answers);
const char* name_of(testbed::boot_loader_emulator::stage stage);

}  // namespace board_emulator
