// The board-reset device handler: publishes command/reset and data/reset over
// the reset device, and once after start watches the system-on-chip's boot
// console and boots the chip when its boot loader waits at the prompt.
//
// Lifetime: always created under make-shared ownership (the nodes bind to a
// shared reference and hold it weakly). The constructor opens the reset device
// and starts the watcher and reset threads. The destructor waits for the
// watcher (up to the console wait plus the reading time) unless
// cancel_console_check() came before the Ctrl-C, carries out every reset
// request already acknowledged, and joins both threads.
// Threading: toggle_pin and get_pin are called from the API server's threads
// and serialise on pin_mutex; the reset thread makes the set requests, under
// pin_mutex too, which thus also guards the count of failed requests; the
// watcher learns from it only whether a reset was carried out during its
// reading.
#pragma once

#include "kesta-device-handler/cn9130_reset_device.hh"
#include "platform/dh_api/device_metrics.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/value_group.hh"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class kesta_device_handler : public std::enable_shared_from_this<kesta_device_handler> {
  public:
    static constexpr const char* default_console_path = "/dev/ttymxc3";
    static constexpr std::chrono::milliseconds default_console_wait{60000};
    // Idle reads (0.5 s each) that end the reading of the console's answer.
    static constexpr unsigned int default_console_idle_reads = 10;
    // Pause between a true command/reset and its set request.
    static constexpr std::chrono::milliseconds toggle_delay{100};

    // Opens the reset device at `device_path` (its std::system_error passes
    // out) and starts the watcher on `console_path` after `console_wait`.
    kesta_device_handler(const std::string& device_path, dh_db& db,
                         std::string console_path = default_console_path,
                         std::chrono::milliseconds console_wait = default_console_wait,
                         unsigned int console_idle_reads = default_console_idle_reads);
    ~kesta_device_handler();
    kesta_device_handler(const kesta_device_handler&) = delete;
    kesta_device_handler& operator=(const kesta_device_handler&) = delete;

    // Creates command/reset and data/reset on line 0 in the database and the
    // value group. Throws std::bad_weak_ptr without shared ownership.
    void register_nodes();

    // For true, asks the reset thread to set the line toggle_delay from now;
    // returns `value` at once. Requests for a line that arrive while one is
    // pending are carried out with it, as one set request.
    bool toggle_pin(cn9130_reset_device_gpio_addr_t addr, bool value);

    // The line's level. Throws the device's std::system_error.
    //
    // Requests on the reset device (reads of the line, resets' set requests)
    // that fail one after another are one episode: its first failure logs a
    // warning, the request that succeeds after it an info line with the
    // number of requests that failed (channel kesta_dh_faults).
    bool get_pin(cn9130_reset_device_gpio_addr_t addr);

    // From now on each failed request on the reset device (a reset's set
    // request, a read of the line) is counted there.
    void count_failures_on(std::shared_ptr<dh_metrics::device_metrics> metrics);

    // Ends the watcher's wait before the Ctrl-C at once, and with it the
    // check (for a daemon whose start failed). A check under way is finished,
    // so that a boot loader stopped by the Ctrl-C is booted.
    void cancel_console_check();

    // How long the boot console check may still take, once the handler is
    // asked to stop: zero when it has ended (or was cancelled before its
    // Ctrl-C), else the rest of the wait plus the longest reading of the
    // console's answer. What a stopping daemon tells the operator it waits
    // for.
    std::chrono::milliseconds console_check_left();

    // The watcher's body: Ctrl-C to the console after the wait, then "boot"
    // when the boot loader's prompt answers, unless a reset was carried out
    // while the answer was read. Throws dh_error when the console cannot be
    // opened ("open: <reason>"), configured or written.
    void uboot_check();

  private:
    using clock = std::chrono::steady_clock;
    struct pending_reset {
        clock::time_point due;
        unsigned int requests;
    };

    // Set requests made so far.
    unsigned long resets();
    // Runs uboot_check on the watcher thread; its failures are logged there.
    void watch_console() noexcept;
    // The reset thread: carries out pending requests when due, until the
    // handler stops and nothing is pending.
    void carry_out_resets() noexcept;
    // The outcome of a request on the reset device, under pin_mutex: counts a
    // failure for the metrics and the episode, logs the episode's start and
    // end.
    void request_failed(const char* request, cn9130_reset_device_gpio_addr_t addr,
                        const std::string& reason);
    void request_succeeded(const char* request, cn9130_reset_device_gpio_addr_t addr);

    dh_db& reset_db;
    dh::api::value_group reset_group;
    std::shared_ptr<cn9130_reset_device> reset_device;
    const std::string reset_device_path;
    std::mutex pin_mutex;
    // Requests on the reset device failed since the last that succeeded;
    // under pin_mutex.
    unsigned long failed_requests = 0;
    const std::string console_path;
    const std::chrono::milliseconds console_wait;
    const unsigned int console_idle_reads;

    // Shared by the watcher's wait, the reset thread and the destructor.
    std::mutex state_mutex;
    std::condition_variable state_changed;
    bool stopping = false;
    bool console_cancelled = false;
    bool console_check_ended = false;
    // When the wait before the Ctrl-C ends.
    const clock::time_point console_wait_end;
    // One entry per line (the nodes use line 0 only).
    std::map<cn9130_reset_device_gpio_addr_t, pending_reset> pending_resets;
    unsigned long resets_carried_out = 0;
    std::shared_ptr<dh_metrics::device_metrics> device_metrics;

    std::thread reset_thread;
    std::thread watcher_thread;
};
