#include "kesta-device-handler/kesta_device_handler.hh"

#include "common/dh_error.hh"
#include "common/thread_name.hh"
#include "common/unique_fd.hh"
#include "kesta-device-handler/boot_console.hh"
#include "platform/msg_log/msg_log.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace {

const char* const handler_channel = "kesta_dh";
// The reset device's failure episodes: a warning when its requests start
// failing and a line when one succeeds again, on a channel of their own so
// that a chatty one cannot get them suppressed.
const char* const faults_channel = "kesta_dh_faults";
const char* const console_channel = "kesta-dev-dh";
const char* const persistent = "MSG_PERSISTENT - ";

// Why the request whose exception is being handled failed: the system's text
// of a device error, else the exception's own.
std::string failure_reason() {
    try {
        throw;
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

kesta_device_handler::kesta_device_handler(const std::string& device_path, dh_db& db,
                                           std::string console_path_,
                                           std::chrono::milliseconds console_wait_,
                                           unsigned int console_idle_reads_)
    : reset_db(db),
      reset_group(1000, 0, 0),
      reset_device(std::make_shared<cn9130_reset_device>(device_path.c_str())),
      reset_device_path(device_path),
      console_path(std::move(console_path_)),
      console_wait(console_wait_),
      console_idle_reads(console_idle_reads_),
      console_wait_end(clock::now() + console_wait_),
      reset_thread([this] { carry_out_resets(); }),
      watcher_thread([this] { watch_console(); }) {
    MSG_LOG(msg_log::info, handler_channel)
        << "Reset device-handler created." << msg_log::getCodeTrace(__FILE__, __LINE__);
}

kesta_device_handler::~kesta_device_handler() {
    {
        std::lock_guard lock(state_mutex);
        stopping = true;
    }
    state_changed.notify_all();
    watcher_thread.join();
    reset_thread.join();
}

std::chrono::milliseconds kesta_device_handler::console_check_left() {
    std::lock_guard lock(state_mutex);
    if (console_check_ended) return std::chrono::milliseconds{0};
    // The reading ends after its idle reads, but a console that keeps
    // printing holds it to its time limit.
    const auto reading = boot_console::longest_check_reading;
    const auto now = clock::now();
    const auto waiting = now < console_wait_end ? console_wait_end - now : clock::duration{0};
    return std::chrono::ceil<std::chrono::milliseconds>(waiting) + reading;
}

void kesta_device_handler::cancel_console_check() {
    {
        std::lock_guard lock(state_mutex);
        console_cancelled = true;
    }
    state_changed.notify_all();
}

bool kesta_device_handler::toggle_pin(cn9130_reset_device_gpio_addr_t addr, bool value) {
    std::lock_guard lock(pin_mutex);
    if (value) {
        {
            std::lock_guard state(state_mutex);
            auto [it, added] =
                pending_resets.try_emplace(addr, pending_reset{clock::now() + toggle_delay, 0});
            ++it->second.requests;
        }
        state_changed.notify_all();
    }
    return value;
}

void kesta_device_handler::carry_out_resets() noexcept {
    dh::name_this_thread("kesta-reset");
    std::unique_lock lock(state_mutex);
    for (;;) {
        if (pending_resets.empty()) {
            if (stopping) return;
            state_changed.wait(lock);
            continue;
        }
        auto next = pending_resets.begin();
        for (auto it = pending_resets.begin(); it != pending_resets.end(); ++it)
            if (it->second.due < next->second.due) next = it;
        // Stopping does not cut this wait: an acknowledged reset is carried
        // out, at most toggle_delay after its request.
        if (clock::now() < next->second.due) {
            state_changed.wait_until(lock, next->second.due);
            continue;
        }
        const auto addr = next->first;
        const unsigned int requests = next->second.requests;
        pending_resets.erase(next);
        bool carried_out = false;
        lock.unlock();
        try {
            {
                std::lock_guard pins(pin_mutex);
                try {
                    reset_device->set_pin(addr);
                } catch (...) {
                    request_failed("set", addr, failure_reason());
                    throw;
                }
                carried_out = true;
                request_succeeded("set", addr);
            }
            MSG_LOG(msg_log::info, handler_channel)
                << "Reset of line " << static_cast<std::uint32_t>(addr) << " requested ("
                << requests << (requests == 1 ? " request)" : " requests)")
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        } catch (const std::exception& e) {
            MSG_LOG(msg_log::error, handler_channel) << "Reset request failed: " << e.what()
                                                     << msg_log::getCodeTrace(__FILE__, __LINE__);
        } catch (...) {
            MSG_LOG(msg_log::error, handler_channel) << "Reset request failed: unknown error"
                                                     << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
        lock.lock();
        if (carried_out) ++resets_carried_out;
    }
}

bool kesta_device_handler::get_pin(cn9130_reset_device_gpio_addr_t addr) {
    std::lock_guard lock(pin_mutex);
    bool level = false;
    try {
        level = reset_device->read_pin(addr);
    } catch (...) {
        request_failed("read", addr, failure_reason());
        throw;
    }
    request_succeeded("read", addr);
    return level;
}

void kesta_device_handler::request_failed(const char* request, cn9130_reset_device_gpio_addr_t addr,
                                          const std::string& reason) {
    std::shared_ptr<dh_metrics::device_metrics> metrics;
    {
        std::lock_guard state(state_mutex);
        metrics = device_metrics;
    }
    if (metrics) metrics->failed();
    if (failed_requests++ == 0)
        MSG_LOG(msg_log::warning, faults_channel)
            << "Reset device " << reset_device_path << " failing: " << request << " of line "
            << static_cast<std::uint32_t>(addr) << ": " << reason
            << msg_log::getCodeTrace(__FILE__, __LINE__);
}

void kesta_device_handler::request_succeeded(const char* request,
                                             cn9130_reset_device_gpio_addr_t addr) {
    if (failed_requests == 0) return;
    const auto failures = std::exchange(failed_requests, 0);
    MSG_LOG(msg_log::info, faults_channel)
        << "Reset device " << reset_device_path << " works again: " << request << " of line "
        << static_cast<std::uint32_t>(addr) << " succeeded after " << failures
        << (failures == 1 ? " failed request" : " failed requests")
        << msg_log::getCodeTrace(__FILE__, __LINE__);
}

void kesta_device_handler::count_failures_on(std::shared_ptr<dh_metrics::device_metrics> metrics) {
    std::lock_guard lock(state_mutex);
    device_metrics = std::move(metrics);
}

void kesta_device_handler::uboot_check() {
    // Closed when the watcher leaves by any path.
    // Non-blocking: an open waits for nothing (a line without CLOCAL for its
    // carrier), and the reading waits in poll().
    const dh::unique_fd console(::open(console_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!console) {
        const int error = errno;
        throw dh::api::dh_error(-error, "open: " + std::generic_category().message(error));
    }
    boot_console::configure_tty(console.get());

    // Cut short by cancel_console_check (a start that failed): nothing has
    // been sent yet.
    {
        std::unique_lock lock(state_mutex);
        if (state_changed.wait_for(lock, console_wait, [this] { return console_cancelled; })) {
            MSG_LOG(msg_log::info, handler_channel)
                << "Boot console check cancelled: the daemon is stopping"
                << msg_log::getCodeTrace(__FILE__, __LINE__);
            return;
        }
    }

    // Set up again: something else may have opened the line meanwhile (a
    // terminal program of an operator's) and changed its settings.
    boot_console::configure_tty(console.get());
    // What the console printed before now (a boot loader's prompt long since
    // left behind) is not its present state.
    boot_console::discard_input(console.get());
    const auto resets_before = resets();
    boot_console::write_tty(console.get(), "\x03");
    const std::string received = boot_console::read_tty(console.get(), console_idle_reads);
    if (resets() != resets_before) {
        // The chip was reset while its answer was read: a prompt in it may
        // be from before the reset, and "boot" would reach a chip that is
        // starting afresh (and boots by itself).
        MSG_LOG(msg_log::info, console_channel)
            << persistent << "U-Boot check ended: the chip was reset during it";
    } else if (boot_console::prompt_found(received)) {
        MSG_LOG(msg_log::info, console_channel) << persistent << "U-Boot stopped";
        boot_console::write_tty(console.get(), "boot\n");
        MSG_LOG(msg_log::info, console_channel) << persistent << "U-Boot, boot command sent";
    } else {
        MSG_LOG(msg_log::info, console_channel) << persistent << "U-Boot done";
    }
}

unsigned long kesta_device_handler::resets() {
    std::lock_guard lock(state_mutex);
    return resets_carried_out;
}

void kesta_device_handler::watch_console() noexcept {
    dh::name_this_thread("kesta-console");
    struct mark_ended {
        kesta_device_handler& handler;
        ~mark_ended() {
            std::lock_guard lock(handler.state_mutex);
            handler.console_check_ended = true;
        }
    } ended{*this};
    // A failing watcher ends only its own thread; the daemon keeps serving.
    try {
        uboot_check();
    } catch (const dh::api::dh_error& e) {
        MSG_LOG(msg_log::error, console_channel)
            << "Boot console watcher on " << console_path << " failed: " << e.what() << " (code "
            << e.code << ")" << msg_log::getCodeTrace(__FILE__, __LINE__);
    } catch (const std::exception& e) {
        MSG_LOG(msg_log::error, console_channel)
            << "Boot console watcher on " << console_path << " failed: " << e.what()
            << msg_log::getCodeTrace(__FILE__, __LINE__);
    } catch (...) {
        MSG_LOG(msg_log::error, console_channel)
            << "Boot console watcher on " << console_path << " failed: unknown error"
            << msg_log::getCodeTrace(__FILE__, __LINE__);
    }
}
