// The board-reset device handler: publishes command/reset and data/reset over
// the reset device, and once after start watches the system-on-chip's boot
// console and boots the chip when its boot loader waits at the prompt.
//
// Lifetime: always created under make-shared ownership (the nodes bind to a
// shared reference and hold it weakly). The constructor opens the reset device
// and starts the watcher thread; the destructor joins that thread, so it waits
// until the watcher has finished (up to the console wait plus the reading
// time). A pending toggle thread keeps the reset device alive on its own.
// Threading: toggle_pin and get_pin are called from the API server's threads
// and serialise on pin_mutex; the watcher shares nothing with them.
#pragma once

#include "kesta-device-handler/cn9130_reset_device.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/value_group.hh"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class kesta_device_handler : public std::enable_shared_from_this<kesta_device_handler> {
  public:
    static constexpr const char* default_console_path = "/dev/ttymxc3";
    static constexpr std::chrono::milliseconds default_console_wait{60000};
    // Pause between a true command/reset and its set request.
    static constexpr std::chrono::milliseconds toggle_delay{100};

    // Opens the reset device at `device_path` (its std::system_error passes
    // out) and starts the watcher on `console_path` after `console_wait`.
    kesta_device_handler(const std::string& device_path, dh_db& db,
                         std::string console_path = default_console_path,
                         std::chrono::milliseconds console_wait = default_console_wait);
    ~kesta_device_handler();
    kesta_device_handler(const kesta_device_handler&) = delete;
    kesta_device_handler& operator=(const kesta_device_handler&) = delete;

    // Creates command/reset and data/reset on line 0 in the database and the
    // value group. Throws std::bad_weak_ptr without shared ownership.
    void register_nodes();

    // For true, starts a detached thread that asks for the line to be set
    // after toggle_delay; returns `value` at once.
    bool toggle_pin(cn9130_reset_device_gpio_addr_t addr, bool value);

    // The line's level.
    bool get_pin(cn9130_reset_device_gpio_addr_t addr);

    // The watcher's body: Ctrl-C to the console after the wait, then "boot"
    // when the boot loader's prompt answers. Throws dh_error when the console
    // cannot be configured or written.
    void uboot_check();

  private:
    // Runs uboot_check on the watcher thread; its failures are logged there.
    void watch_console() noexcept;

    dh_db& reset_db;
    dh::api::value_group reset_group;
    std::shared_ptr<cn9130_reset_device> reset_device;
    std::mutex pin_mutex;
    const std::string console_path;
    const std::chrono::milliseconds console_wait;
    std::thread watcher_thread;
};
