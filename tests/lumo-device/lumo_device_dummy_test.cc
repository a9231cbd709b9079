/*
 * Reads the dummy device through the device interface and compares its fixed answers, then calls
 * its commands and setters directly and reads again to show that no value was kept.
 */
#include "lumo-device/lumo_device_dummy.hh"

#include <gtest/gtest.h>

#include <memory>

namespace {

using iface = lumo_device_interface;

TEST(LumoDeviceDummy, AnswersEveryReadingWithItsFixedValue) {
    std::shared_ptr<iface> device = std::make_shared<lumo_device_dummy>();

    // Pointers to members of the interface still reach the overrides of the dummy, so one loop
    // covers getters that share a signature.
    for (auto get :
         {&iface::get_pin_Pump_Current_Alarm, &iface::get_pin_LOS_Alarm, &iface::get_pin_5,
          &iface::get_pin_7, &iface::get_pin_RESET_L, &iface::get_pin_Shutdown_Input,
          &iface::get_pin_Eye_safe_Input, &iface::get_echo, &iface::get_enable_device})
        EXPECT_FALSE(((*device).*get)());

    // Zero has an exact float form, so plain equality is enough. The threshold getters give 0 as
    // well, which leaves a gain range of 0 to 0.
    for (auto get : {&iface::get_gain_min_threshold,
                     &iface::get_gain_max_threshold,
                     &iface::get_gain_default,
                     &iface::get_gain,
                     &iface::get_tilt_min_threshold,
                     &iface::get_tilt_max_threshold,
                     &iface::get_tilt_default,
                     &iface::get_tilt,
                     &iface::get_actual_voa_attenuation,
                     &iface::get_input_photodiode_power,
                     &iface::get_output_photodiode_power,
                     &iface::get_voa_input_photodiode_power,
                     &iface::get_voa_output_photodiode_power,
                     &iface::get_los_threshold,
                     &iface::get_tx_power,
                     &iface::get_rx_power,
                     &iface::get_actual_gain,
                     &iface::get_optimal_gain,
                     &iface::get_power_limit,
                     &iface::get_pump_laser_current,
                     &iface::get_power_supply_voltage,
                     &iface::get_case_temperature,
                     &iface::get_temperature_margin})
        EXPECT_EQ(((*device).*get)(), 0.0f);

    // The text readings carry words for status, mode and version, while the alarm string and the
    // alarm set agree that no alarm is active.
    EXPECT_EQ(device->get_module_status(), "ok");
    EXPECT_EQ(device->get_los_mode(), "N");
    EXPECT_EQ(device->get_alarm_string(), "");
    EXPECT_TRUE(device->get_active_alarms().empty());
    EXPECT_EQ(device->get_fw_version(), "dummy");
}

TEST(LumoDeviceDummy, CommandsAndSettersDoNothing) {
    lumo_device_dummy device;
    // The reset hands back its argument, whereas the boot gives false for both arguments.
    EXPECT_TRUE(device.perform_hw_reset(true));
    EXPECT_FALSE(device.perform_hw_reset(false));
    EXPECT_FALSE(device.boot_device(true));
    EXPECT_FALSE(device.boot_device(false));

    // Nothing is checked and nothing is remembered.
    device.set_gain(99.0f);
    device.set_tilt(-99.0f);
    device.set_los_mode("X");
    device.set_los_threshold(1.0f);
    device.set_power_limit(1.0f);
    device.set_wanted_voa_attenuation(1.0f);
    device.set_echo(true);
    device.set_enable_device(true);
    device.set_pin_RESET_L(true);
    device.set_pin_Shutdown_Input(true);
    device.set_pin_Eye_safe_Input(true);
    // A gain of 99 and a tilt of -99 lie outside the reported limits of 0, yet the setters raise
    // nothing and the readings keep their fixed values.
    EXPECT_EQ(device.get_gain(), 0.0f);
    EXPECT_EQ(device.get_tilt(), 0.0f);
    EXPECT_EQ(device.get_los_mode(), "N");
    EXPECT_FALSE(device.get_echo());
    EXPECT_FALSE(device.get_enable_device());
    EXPECT_FALSE(device.get_pin_RESET_L());
}

}  // namespace
