// The system-on-chip's serial console with its boot loader, emulated on a
// pseudo-terminal at /dev/<name> through a umockdev_bed.
//
// After power_on() it prints its boot output and counts down to autoboot; a
// byte received during the countdown (Ctrl-C from the watcher) stops it at its
// prompt, which carries the board's model word. At the prompt it echoes what
// it receives, answers Ctrl-C with "<INTERRUPT>" and a new prompt, and runs
// "boot" (ended by a line feed or carriage return): it prints the kernel's
// first lines and a login prompt and from then on stays silent. Everything it
// receives is recorded with a time stamp.
//
// Lifetime: the emulator keeps the console's slave side open in raw mode for
// its whole life, so nothing it prints is echoed back before the code under
// test configures the line. Destroy it before the bed (declare the bed
// first). Threading: one thread serves the console; every member function is
// thread-safe.
#pragma once

#include "common/unique_fd.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

class boot_loader_emulator {
  public:
    struct options {
        std::string prompt = "(nqe-ka-41w) ";
        unsigned int countdown = 3;            // autoboot after this many ticks
        std::chrono::milliseconds tick{1000};  // one countdown step
    };

    enum class stage { off, countdown, prompt, booted };

    struct chunk {
        std::chrono::steady_clock::time_point time;
        std::string bytes;
    };

    boot_loader_emulator(umockdev_bed& bed, const std::string& name, options opts);
    explicit boot_loader_emulator(umockdev_bed& bed, const std::string& name = "ttymxc3")
        : boot_loader_emulator(bed, name, options{}) {}
    ~boot_loader_emulator();
    boot_loader_emulator(const boot_loader_emulator&) = delete;
    boot_loader_emulator& operator=(const boot_loader_emulator&) = delete;

    // Prints the boot output and starts the countdown.
    void power_on();
    // Prints the boot output and stops at the prompt at once, as if a key had
    // been pressed during the countdown. Returns once the prompt is printed.
    void power_on_to_prompt();

    // At the prompt: boots as if "boot" had been typed on the board (nothing
    // is recorded as received). Does nothing at any other stage.
    void boot_from_prompt();

    stage current_stage() const;
    bool wait_for_stage(stage s, std::chrono::milliseconds timeout) const;

    // Everything received, in order, and as it arrived.
    std::string received() const;
    std::vector<chunk> received_chunks() const;
    // Waits until the received bytes contain `needle`.
    bool wait_for_received(const std::string& needle, std::chrono::milliseconds timeout) const;

    // Command lines run at the prompt.
    std::vector<std::string> commands() const;
    // Everything printed.
    std::string sent() const;

  private:
    void serve();
    void print(const std::string& text);
    void print_prompt();
    void on_bytes(const std::string& bytes);
    void boot();

    const options opts_;
    int master_ = -1;  // owned by the bed
    dh::unique_fd slave_;
    dh::unique_fd wake_;  // eventfd

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    stage stage_ = stage::off;
    bool stopping_ = false;
    bool power_on_requested_ = false;
    bool stop_at_prompt_ = false;
    unsigned int remaining_ = 0;
    std::chrono::steady_clock::time_point next_tick_;
    std::string line_;
    std::vector<chunk> received_;
    std::vector<std::string> commands_;
    std::string sent_;

    std::thread thread_;
};

}  // namespace testbed
