// The amplifier module as the amplifier daemon sees it.
//
// Created once per daemon run, shared through std::shared_ptr and destroyed
// through this interface. Operations are called concurrently from the
// handler's tasks and from API requests; each implementation serialises its
// own state. Failures are exceptions: dh::api::dh_error for the module's
// command protocol (-5 no or bad answer, -22 argument out of range, -61 value
// not readable in the present mode), std::system_error (generic category) for
// the pin device.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

class lumo_device_interface {
  public:
    virtual ~lumo_device_interface() = default;

    // Pins
    virtual bool get_pin_Pump_Current_Alarm() = 0;
    virtual bool get_pin_LOS_Alarm() = 0;
    virtual bool get_pin_5() = 0;
    virtual bool get_pin_7() = 0;
    virtual void set_pin_RESET_L(bool level) = 0;
    virtual void set_pin_Shutdown_Input(bool level) = 0;
    virtual void set_pin_Eye_safe_Input(bool level) = 0;
    virtual bool get_pin_RESET_L() = 0;
    virtual bool get_pin_Shutdown_Input() = 0;
    virtual bool get_pin_Eye_safe_Input() = 0;

    // Commands: both return their argument when they act on it.
    virtual bool perform_hw_reset(const bool& reset) = 0;
    virtual bool boot_device(bool boot) = 0;

    virtual std::string get_module_status() = 0;
    virtual bool get_echo() = 0;
    virtual void set_echo(bool on) = 0;

    // Gain, dB; the thresholds and default come from the board configuration.
    virtual float get_gain_min_threshold() = 0;
    virtual float get_gain_max_threshold() = 0;
    virtual float get_gain_default() = 0;
    virtual float get_gain() = 0;
    virtual void set_gain(const float& gain) = 0;

    // Tilt; the thresholds and default come from the board configuration.
    virtual float get_tilt_min_threshold() = 0;
    virtual float get_tilt_max_threshold() = 0;
    virtual float get_tilt_default() = 0;
    virtual float get_tilt() = 0;
    virtual void set_tilt(const float& tilt) = 0;

    virtual float get_actual_voa_attenuation() = 0;
    virtual void set_wanted_voa_attenuation(const float& attenuation) = 0;

    virtual float get_input_photodiode_power() = 0;
    virtual float get_output_photodiode_power() = 0;
    virtual float get_voa_input_photodiode_power() = 0;
    virtual float get_voa_output_photodiode_power() = 0;

    // Loss of signal: mode "A" or "N", threshold in dBm.
    virtual std::string get_los_mode() = 0;
    virtual void set_los_mode(const std::string& mode) = 0;
    virtual float get_los_threshold() = 0;
    virtual void set_los_threshold(const float& threshold) = 0;

    virtual std::set<std::string> get_active_alarms() = 0;
    virtual std::string get_alarm_string() = 0;

    // False while the serial line is known not to answer: an exchange gave
    // up and none has been answered since. A caller that can do without an
    // answer until then (the alarm task's report) need not start an
    // exchange that takes a give-up; the others' exchanges try the line.
    virtual bool serial_line_answering() const { return true; }

    virtual float get_tx_power() = 0;
    virtual float get_rx_power() = 0;
    virtual float get_actual_gain() = 0;
    virtual float get_optimal_gain() = 0;

    // Output power limit, dBm.
    virtual float get_power_limit() = 0;
    virtual void set_power_limit(const float& limit) = 0;

    virtual float get_pump_laser_current() = 0;    // mA
    virtual float get_power_supply_voltage() = 0;  // V
    virtual std::string get_fw_version() = 0;
    virtual float get_case_temperature() = 0;
    virtual float get_temperature_margin() = 0;

    virtual bool get_enable_device() = 0;
    virtual void set_enable_device(const bool& enable) = 0;

    // The lane of the requests that call F, for the nodes bound to F: the pins
    // and the temperature margin (kept by the alarm task) never use the
    // serial line, so they have a lane of their own and a silent module does
    // not hold them up behind its exchanges. Empty for the serial line's
    // functions, which share the device's own lane.
    template <auto F>
    std::weak_ptr<const void> lane_for() const {
        using self = lumo_device_interface;
        if constexpr (is_one_of<F, &self::get_pin_Pump_Current_Alarm, &self::get_pin_LOS_Alarm,
                                &self::get_pin_5, &self::get_pin_7, &self::set_pin_RESET_L,
                                &self::set_pin_Shutdown_Input, &self::set_pin_Eye_safe_Input,
                                &self::get_pin_RESET_L, &self::get_pin_Shutdown_Input,
                                &self::get_pin_Eye_safe_Input, &self::get_enable_device,
                                &self::set_enable_device, &self::get_temperature_margin>)
            return pins_lane_;
        else
            return {};
    }

    // Receives the device's communication status (0 fine, nonzero failing);
    // the handler installs its own callable.
    std::function<void(unsigned int)> communication_status_handler = [](unsigned int) {};

  private:
    template <auto>
    struct function_tag {};
    template <auto F, auto... Fs>
    static constexpr bool is_one_of = (std::is_same_v<function_tag<F>, function_tag<Fs>> || ...);

    std::shared_ptr<const int> pins_lane_ = std::make_shared<const int>(0);
};
