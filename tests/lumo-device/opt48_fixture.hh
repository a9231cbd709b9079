// The OPT48 driver on its real device paths, with the module emulator behind
// /dev/ttymxc4 and the emulated GPIO device at /dev/LUMO_gpio.
#pragma once

#include "lumo-device/lumo_device_accelink_opt0048.hh"
#include "lumo-device/module_observer.hh"
#include "platform/device_tree_lib/device_tree_lib.hh"
#include "testbed/lumo_gpio/lumo_gpio.hh"
#include "testbed/opt48_module/opt48_module.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

// Counts what the driver tells its observer.
struct counting_observer : module_observer {
    void error_answer() noexcept override { ++error_answers; }
    void bad_answer() noexcept override { ++bad_answers; }
    void gpio_failed(int error) noexcept override {
        last_gpio_error = error;
        ++gpio_failures;
    }
    std::atomic<int> error_answers{0};
    std::atomic<int> bad_answers{0};
    std::atomic<int> gpio_failures{0};
    std::atomic<int> last_gpio_error{0};
};

class opt48_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        device_tree_lib::instance().set_preamp_config(preamp_config{23, 14, 18, 2, -2, 0, -30});
        device = std::make_unique<lumo_device_accelink_opt0048>("/dev/LUMO_gpio", "/dev/ttymxc4");
    }

    testbed::umockdev_bed bed;
    testbed::lumo_gpio gpio{bed};
    testbed::opt48_module module{bed.add_tty("ttymxc4")};
    std::unique_ptr<lumo_device_accelink_opt0048> device;
};
