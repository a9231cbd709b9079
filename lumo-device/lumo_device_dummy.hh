// An amplifier device without hardware: every operation returns a fixed value
// at once, setters drop their value. Stateless, so safe from any thread.
#pragma once

#include "lumo-device/lumo_device_interface.hh"

// Satisfies the amplifier interface with constants, so code that holds a lumo_device_interface can
// run with no serial port or GPIO device opened. No override touches a member, so calls need no
// order and a getter never reflects an earlier setter. The base supplies the rest:
// serial_line_answering stays true, and nothing here calls communication_status_handler. A new
// pure virtual in the interface needs an override here too, or this class becomes abstract and
// can't be created.
class lumo_device_dummy : public lumo_device_interface {
  public:
    bool get_pin_Pump_Current_Alarm() override { return false; }
    bool get_pin_LOS_Alarm() override { return false; }
    bool get_pin_5() override { return false; }
    bool get_pin_7() override { return false; }
    void set_pin_RESET_L(bool) override {}
    void set_pin_Shutdown_Input(bool) override {}
    void set_pin_Eye_safe_Input(bool) override {}
    bool get_pin_RESET_L() override { return false; }
    bool get_pin_Shutdown_Input() override { return false; }
    bool get_pin_Eye_safe_Input() override { return false; }

    // Echoes its argument, which by the interface's convention reports a reset as acted on: true
    // gives true, though no pin moves.
    bool perform_hw_reset(const bool& reset) override { return reset; }
    // Ignores its argument, unlike perform_hw_reset: boot_device(true) gives false, so the caller
    // isn't told that a boot took place.
    bool boot_device(bool) override { return false; }

    std::string get_module_status() override { return "ok"; }
    bool get_echo() override { return false; }
    void set_echo(bool) override {}

    // Minimum, maximum and default coincide, so the range holds only 0. Nothing checks against it:
    // set_gain(20) raises no error and get_gain still gives 0.
    float get_gain_min_threshold() override { return 0.0f; }
    float get_gain_max_threshold() override { return 0.0f; }
    float get_gain_default() override { return 0.0f; }
    float get_gain() override { return 0.0f; }
    void set_gain(const float&) override {}

    float get_tilt_min_threshold() override { return 0.0f; }
    float get_tilt_max_threshold() override { return 0.0f; }
    float get_tilt_default() override { return 0.0f; }
    float get_tilt() override { return 0.0f; }
    void set_tilt(const float&) override {}

    float get_actual_voa_attenuation() override { return 0.0f; }
    void set_wanted_voa_attenuation(const float&) override {}

    float get_input_photodiode_power() override { return 0.0f; }
    float get_output_photodiode_power() override { return 0.0f; }
    float get_voa_input_photodiode_power() override { return 0.0f; }
    float get_voa_output_photodiode_power() override { return 0.0f; }

    // Stays "N", one of the interface's two modes, even after set_los_mode("A").
    std::string get_los_mode() override { return "N"; }
    void set_los_mode(const std::string&) override {}
    float get_los_threshold() override { return 0.0f; }
    void set_los_threshold(const float&) override {}

    // The empty set and empty string agree with the alarm pins, which read false.
    std::set<std::string> get_active_alarms() override { return {}; }
    std::string get_alarm_string() override { return {}; }

    float get_tx_power() override { return 0.0f; }
    float get_rx_power() override { return 0.0f; }
    float get_actual_gain() override { return 0.0f; }
    float get_optimal_gain() override { return 0.0f; }

    float get_power_limit() override { return 0.0f; }
    void set_power_limit(const float&) override {}

    float get_pump_laser_current() override { return 0.0f; }
    float get_power_supply_voltage() override { return 0.0f; }
    std::string get_fw_version() override { return "dummy"; }
    float get_case_temperature() override { return 0.0f; }
    float get_temperature_margin() override { return 0.0f; }

    // Still false after set_enable_device(true), so a caller must not wait for the new state to
    // read back.
    bool get_enable_device() override { return false; }
    void set_enable_device(const bool&) override {}
};
