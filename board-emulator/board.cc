/*
 * Runs a background thread that keeps an emulated amplifier module, its pins, a reset device and a
 * boot loader console consistent with each other. On each tick the thread replays new pin and
 * reset requests, looks at the console traffic, drifts the readings when due, and ends in
 * couple(), which pushes the result to the module and the alarm pins. The set-point and alarm
 * setters change the shared state and call couple() themselves, so their effect does not wait for
 * a tick. The private helpers take no lock: they rely on the caller holding mutex_.
 */
#include "board-emulator/board.hh"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace board_emulator {

namespace {

// Module GPIO pin addresses.
constexpr std::uint16_t pin_reset = 1;
// The board drives this pin and the LOS pin from couple(); the reset, shutdown and eye-safe pins
// are inputs it only reads.
constexpr std::uint16_t pin_pump_current_alarm = 2;
constexpr std::uint16_t pin_los_alarm = 3;
constexpr std::uint16_t pin_shutdown = 9;
constexpr std::uint16_t pin_eye_safe = 10;

// The number after "NAME: " in one of the module's answers; NaN when there is
// none.
float answer_number(const std::string& answer) {
    const auto colon = answer.find(": ");
    if (colon == std::string::npos) return std::nanf("");
    const char* text = answer.c_str() + colon + 2;
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    // strtof stops at the first character that is not part of a number, so a trailing unit does no
    // harm. With nothing converted it returns 0, which would pass for a real 0 dBm, hence the
    // check on end.
    return end == text ? std::nanf("") : value;
}

}  // namespace

const char* name_of(module_answers answers) {
    switch (answers) {
        case module_answers::normal:
            return "normal";
        case module_answers::silent:
            return "silent";
        case module_answers::garbage:
            return "garbage";
        case module_answers::errors:
            return "errors";
    }
    return "?";
}

const char* name_of(testbed::boot_loader_emulator::stage stage) {
    using stage_t = testbed::boot_loader_emulator::stage;
    switch (stage) {
        case stage_t::off:
            return "off";
        case stage_t::countdown:
            return "countdown";
        case stage_t::prompt:
            return "prompt";
        case stage_t::booted:
            return "booted";
    }
    return "?";
}

board::board(board_options options)
    : options_(options),
      module_(bed_.add_tty("ttymxc4")),
      console_(bed_, "ttymxc3"),
      random_(options.seed) {
    {
        // The set-points start from the module's own state, so the first couple() leaves its input
        // power and temperature as they were.
        const auto initial = module_.state();
        std::lock_guard lock(mutex_);
        input_setpoint_ = initial.input_power;
        temperature_setpoint_ = temperature_ = initial.case_temperature;
        couple();
    }
    // This first start is not counted in console_restarts_.
    if (options_.console == console_start::prompt)
        console_.power_on_to_prompt();
    else
        console_.power_on();
    // Started last, because run() uses every device and the state set up above.
    thread_ = std::thread([this] { run(); });
}

board::~board() {
    {
        // Setting the flag under the mutex keeps the thread from missing the notification between
        // testing stopping_ and going to sleep. The lock must be gone before the join, as the
        // thread needs the mutex to wake up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void board::set_input_power(float dbm) {
    std::lock_guard lock(mutex_);
    input_setpoint_ = dbm;
    couple();
}

void board::set_case_temperature(float celsius) {
    std::lock_guard lock(mutex_);
    // Both values are set so that the reading jumps; with the set-point alone, drift() would close
    // only a tenth of the gap per period.
    temperature_setpoint_ = temperature_ = celsius;
    couple();
}

void board::raise_alarms(const std::set<std::string>& words) {
    std::lock_guard lock(mutex_);
    alarms_.insert(words.begin(), words.end());
    couple();
}

void board::clear_alarms(const std::set<std::string>& words) {
    std::lock_guard lock(mutex_);
    // Words that were not raised are ignored. Clearing LOP removes only a raised one: couple()
    // still reports it while the output power is low.
    for (const auto& word : words) alarms_.erase(word);
    couple();
}

void board::clear_all_alarms() {
    std::lock_guard lock(mutex_);
    alarms_.clear();
    couple();
}

void board::set_module_answers(module_answers answers) {
    std::lock_guard lock(mutex_);
    answers_ = answers;
    apply_faults();
}

void board::fail_ioctls(ioctl_device device, int error) {
    std::lock_guard lock(mutex_);
    if (device == ioctl_device::lumo_gpio) {
        gpio_.fail_requests(error);
        lumo_gpio_error_ = error;
    } else {
        reset_.fail_with(error);
        reset_error_ = error;
    }
}

void board::console_to_prompt() {
    {
        std::lock_guard lock(mutex_);
        ++console_restarts_;
    }
    // Waits for the prompt; the board thread keeps running meanwhile.
    console_.power_on_to_prompt();
}

void board::restart_console() {
    std::lock_guard lock(mutex_);
    ++console_restarts_;
    console_.power_on();
}

board_status board::status() {
    board_status s;
    std::lock_guard lock(mutex_);
    // Requests the reset device has answered count at once, not at the next
    // tick: a client that got its answer sees the console restart here.
    handle_reset_requests();
    s.input_power = input_setpoint_;
    s.case_temperature = module_.state().case_temperature;
    s.alarms = alarms_;
    s.answers = answers_;
    s.los_pin = gpio_.level(pin_los_alarm) != 0;
    s.shutdown_pin = gpio_.level(pin_shutdown) != 0;
    s.reset_pin = gpio_.level(pin_reset) != 0;
    s.module_restarts = module_restarts_;
    s.console = console_.current_stage();
    s.console_restarts = console_restarts_;
    s.lumo_gpio_error = lumo_gpio_error_;
    s.reset_error = reset_error_;
    return s;
}

void board::run() {
    using clock = std::chrono::steady_clock;
    auto next_drift = clock::now() + options_.drift_period;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The mutex is free only during this wait, which is when other threads get in. A timeout
        // with stopping_ still false returns false and the tick's work runs.
        if (wake_.wait_for(lock, options_.tick, [this] { return stopping_; })) return;
        handle_gpio_requests();
        handle_reset_requests();
        watch_console();
        if (clock::now() >= next_drift) {
            drift();
            // Advancing from the planned time, not from now, keeps late ticks from stretching the
            // period. With the default 100 ms tick, a step falls on about every tenth tick.
            next_drift += options_.drift_period;
        }
        couple();
    }
}

void board::drift() {
    std::normal_distribution<float> noise(0.0f, options_.input_noise_db);
    input_noise_ = noise(random_);
    // A slow random walk that keeps returning to the set-point.
    std::normal_distribution<float> step(0.0f, options_.temperature_step_c);
    // With the set-point at 35 and the reading at 37, the pull is 0.1 * -2 = -0.2, giving 36.8
    // plus the random step.
    temperature_ += 0.1f * (temperature_setpoint_ - temperature_) + step(random_);
}

void board::handle_gpio_requests() {
    for (const auto& request : gpio_.take_requests()) {
        if (request.number != testbed::lumo_gpio::set_request || request.error != 0 ||
            request.record.size() < 3)
            continue;
        // The pin address comes low byte first, followed by the level: bytes 1, 0, 1 set pin 1,
        // the reset pin, high.
        const auto address =
            static_cast<std::uint16_t>(request.record[0] | (request.record[1] << 8));
        if (address != pin_reset) continue;
        // The module is held in reset while the pin is high and starts
        // afresh when it drops.
        if (request.record[2] != 0) {
            in_reset_ = true;
        } else if (in_reset_) {
            // Only a drop after a high level restarts the module; writing low twice does nothing
            // more. Replaying requests instead of sampling the level also catches a pulse shorter
            // than a tick.
            in_reset_ = false;
            restart_module();
            add_event("reset pulse: the amplifier module restarted with its power-on settings");
        }
        apply_faults();
    }
}

void board::handle_reset_requests() {
    // reset_requests_seen_ is the index of the first request not yet handled. The board thread and
    // status() share it, so neither counts a request twice. Failed requests are passed over but
    // still marked as seen.
    const auto requests = reset_.requests();
    for (std::size_t i = reset_requests_seen_; i < requests.size(); ++i) {
        if (requests[i].number == testbed::reset_device_emulator::set_request &&
            requests[i].error == 0) {
            ++console_restarts_;
            console_.power_on();
            add_event("reset of the system-on-chip: the console's boot loader restarted");
        }
    }
    reset_requests_seen_ = requests.size();
}

void board::watch_console() {
    // Only the reset daemon's console watcher writes to the console.
    const std::string received = console_.received();
    // A record shorter than what was already seen has started afresh, so it is read from its
    // beginning.
    if (received.size() < console_bytes_seen_) console_bytes_seen_ = 0;
    for (std::size_t i = console_bytes_seen_; i < received.size(); ++i)
        if (received[i] == '\x03') add_event("console watcher sent Ctrl-C");
    console_bytes_seen_ = received.size();
    const auto commands = console_.commands();
    if (commands.size() < console_commands_seen_) console_commands_seen_ = 0;
    for (std::size_t i = console_commands_seen_; i < commands.size(); ++i)
        add_event("console watcher sent '" + commands[i] + "'");
    console_commands_seen_ = commands.size();
}

void board::add_event(std::string text) {
    events_.push_back(std::move(text));
    while (events_.size() > max_pending_events) events_.pop_front();
}

std::vector<std::string> board::take_events() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(events_.begin()),
                                 std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

void board::couple() {
    const bool shutdown = gpio_.level(pin_shutdown) != 0;
    const bool eye_safe = gpio_.level(pin_eye_safe) != 0;
    const float input =
        std::isfinite(input_setpoint_) ? input_setpoint_ + input_noise_ : input_setpoint_;
    module_.update([&](testbed::opt48_state& s) {
        s.input_power = input;
        s.case_temperature = temperature_;
        // Shutdown wins when both pins are high.
        s.module_status = shutdown ? "DIS" : eye_safe ? "ES" : "OK";
    });

    // The module's own view of its output power decides LOP.
    const float output = answer_number(module_.answer_text("POUT"));
    // Works on a copy: LOP inserted into alarms_ itself would stay after the output power
    // recovered.
    std::set<std::string> words = alarms_;
    // The negated comparison is also true for NaN, so an answer without a number raises LOP. At
    // the default threshold, -6 raises it and exactly -5 does not.
    if (!(output >= options_.lop_threshold_dbm)) words.insert("LOP");
    std::string extra;
    for (const auto& word : words) extra += (extra.empty() ? "" : " ") + word;
    module_.set_extra_alarms(extra);

    const auto state = module_.state();
    // The pin is high while light is lost; input power equal to the threshold still counts as
    // present.
    gpio_.set_level(pin_los_alarm, state.input_power >= state.los_threshold ? 0 : 1);
    gpio_.set_level(pin_pump_current_alarm, alarms_.count("ILD") != 0 ? 1 : 0);
}

void board::restart_module() {
    ++module_restarts_;
    // Settings go back to the module's power-on values; the light, the
    // temperature and what the board computes stay.
    module_.update([](testbed::opt48_state& s) {
        // Whatever is not copied below falls back to its default, so a new field that must survive
        // a restart has to be added here.
        testbed::opt48_state fresh;
        fresh.input_power = s.input_power;
        fresh.case_temperature = s.case_temperature;
        fresh.module_status = s.module_status;
        fresh.extra_alarms = s.extra_alarms;
        fresh.boots = s.boots;
        s = std::move(fresh);
    });
    // The LOS threshold may have changed with the other settings, so pins and alarms are worked
    // out again.
    couple();
}

void board::apply_faults() {
    testbed::opt48_faults faults;
    // Reset silences the module without touching answers_, so the chosen answer mode is back once
    // the pin drops.
    faults.silent = answers_ == module_answers::silent || in_reset_;
    faults.garbage = answers_ == module_answers::garbage;
    faults.error_answers = answers_ == module_answers::errors;
    module_.set_faults(faults);
}

}  // namespace board_emulator
