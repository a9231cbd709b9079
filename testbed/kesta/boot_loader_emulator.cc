/*
 * Plays a boot loader's serial console on the master end of a terminal, from power-on through
 * countdown and prompt to the kernel's output. One thread runs serve(), which waits for input, a
 * wake-up or the next countdown tick, and passes the bytes it reads to on_bytes(). Callers on
 * other threads leave requests in flags and write to an eventfd to wake it. The mutex guards the
 * stage, flags and transcripts; the condition variable announces their changes to the wait
 * functions.
 */
#include "testbed/kesta/boot_loader_emulator.hh"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace testbed {

namespace {

// The model word appears here only without parentheses: boot output alone
// must never look like the prompt.
const char* const boot_output =
    "\r\nBoot loader 2.1 (build 0417)\r\n\r\n"
    "SoC:   CN9130 rev A1\r\n"
    "Board: nqe-ka-41w\r\n"
    "DRAM:  4 GiB\r\n"
    "MMC:   sdhci@6e0000: 0\r\n"
    "Net:   eth0\r\n";

const char* const kernel_output =
    "Starting kernel ...\r\n\r\n"
    "[    0.000000] Booting Linux on physical CPU 0x0000000000 [0x410fd083]\r\n"
    "[    0.000000] Machine model: nqe-ka-41w\r\n"
    "[    2.481516] Run /sbin/init as init process\r\n"
    "\r\nnqe-ka-41w login: ";

std::string countdown_text(unsigned int n) {
    // Three characters for any n below 100 (" 9 ", "10 "), so the three backspaces in serve() land
    // exactly on the old number.
    return (n < 10 ? " " : "") + std::to_string(n) + " ";
}

}  // namespace

boot_loader_emulator::boot_loader_emulator(umockdev_bed& bed, const std::string& name, options opts)
    : opts_(std::move(opts)) {
    master_ = bed.add_tty(name);
    const std::string path = "/dev/" + name;
    // Held open for the emulator's lifetime: with no slave descriptor open, the master would
    // report a hang-up between the client's sessions.
    slave_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios tty{};
    if (::tcgetattr(slave_.get(), &tty) != 0 ||
        (::cfmakeraw(&tty), ::tcsetattr(slave_.get(), TCSANOW, &tty)) != 0) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        throw std::system_error(err, std::generic_category(), "raw mode on " + path);
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started last: serve() uses both descriptors at once, and a constructor that throws earlier
    // leaves no thread to join.
    thread_ = std::thread([this] { serve(); });
}

boot_loader_emulator::~boot_loader_emulator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

// Only posts the request: the stage may still be the old one on return. Requests made before the
// thread looks merge into one restart.
void boot_loader_emulator::power_on() {
    {
        std::lock_guard lock(mutex_);
        power_on_requested_ = true;
        stop_at_prompt_ = false;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void boot_loader_emulator::power_on_to_prompt() {
    {
        std::lock_guard lock(mutex_);
        power_on_requested_ = true;
        stop_at_prompt_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    wait_for_stage(stage::prompt, std::chrono::seconds(10));
}

// Types the command on the caller's thread, so it appears in sent() but not in commands(). Does
// nothing at any other stage.
void boot_loader_emulator::boot_from_prompt() {
    std::lock_guard lock(mutex_);
    if (stage_ != stage::prompt) return;
    print("boot\r\n");
    boot();
    changed_.notify_all();
}

boot_loader_emulator::stage boot_loader_emulator::current_stage() const {
    std::lock_guard lock(mutex_);
    return stage_;
}

bool boot_loader_emulator::wait_for_stage(stage s, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stage_ == s; });
}

std::string boot_loader_emulator::received() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& c : received_) all += c.bytes;
    return all;
}

std::vector<boot_loader_emulator::chunk> boot_loader_emulator::received_chunks() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool boot_loader_emulator::wait_for_received(const std::string& needle,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Joined anew each time, because the needle may straddle two reads. Bytes received before
        // the call count too.
        std::string all;
        for (const auto& c : received_) all += c.bytes;
        return all.find(needle) != std::string::npos;
    });
}

std::vector<std::string> boot_loader_emulator::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string boot_loader_emulator::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Called with mutex_ held. The output is small, so a write to the master
// never blocks for long.
void boot_loader_emulator::print(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    sent_ += text;
}

void boot_loader_emulator::print_prompt() {
    print(opts_.prompt);
}

// Needs mutex_ held and leaves notifying changed_ to the caller.
void boot_loader_emulator::boot() {
    print(kernel_output);
    stage_ = stage::booted;
}

void boot_loader_emulator::on_bytes(const std::string& bytes) {
    // The stage is looked up for each byte, so one read can cross stages: "xboot\r" during the
    // countdown stops it with "x", then runs "boot" at the prompt.
    for (const char c : bytes) {
        switch (stage_) {
            case stage::off:
            case stage::booted:
                break;
            case stage::countdown:
                // Any key stops the countdown.
                print("\r\n");
                print_prompt();
                stage_ = stage::prompt;
                break;
            case stage::prompt:
                if (c == '\x03') {
                    line_.clear();
                    print("<INTERRUPT>\r\n");
                    print_prompt();
                } else if (c == '\n' || c == '\r') {
                    // Either character ends a line, so "help\r\n" gives the error reply and a
                    // prompt, then a second prompt for the empty line.
                    print("\r\n");
                    const std::string command = line_;
                    line_.clear();
                    if (command.empty()) {
                        print_prompt();
                    } else {
                        commands_.push_back(command);
                        if (command == "boot") {
                            boot();
                        } else {
                            print("Unknown command '" + command + "' - try 'help'\r\n");
                            print_prompt();
                        }
                    }
                } else if (c >= ' ' && c < '\x7f') {
                    line_ += c;
                    print(std::string(1, c));
                }
                break;
        }
    }
}

void boot_loader_emulator::serve() {
    using clock = std::chrono::steady_clock;
    for (;;) {
        // Wait without limit unless a countdown sets a deadline below.
        int timeout_ms = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (power_on_requested_) {
                power_on_requested_ = false;
                line_.clear();
                print(boot_output);
                if (stop_at_prompt_) {
                    print_prompt();
                    stage_ = stage::prompt;
                } else {
                    remaining_ = opts_.countdown;
                    print("Hit any key to stop autoboot: " + countdown_text(remaining_));
                    stage_ = stage::countdown;
                    next_tick_ = clock::now() + opts_.tick;
                    // A countdown of 0 boots at once, without waiting a tick.
                    if (remaining_ == 0) boot();
                }
                changed_.notify_all();
            }
            if (stage_ == stage::countdown) {
                const auto now = clock::now();
                if (now >= next_tick_) {
                    --remaining_;
                    print("\b\b\b" + countdown_text(remaining_));
                    if (remaining_ == 0) {
                        print("\r\n");
                        boot();
                    }
                    // Advanced from the due time, not from now, so late wake-ups do not add up;
                    // missed ticks are caught up one per pass.
                    next_tick_ += opts_.tick;
                    changed_.notify_all();
                    continue;
                }
                // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the
                // tick is due.
                timeout_ms = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - now).count());
            }
        }

        // Polls with the mutex released, so callers can post requests and read the transcripts
        // meanwhile.
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Reading resets the counter; otherwise every later poll would return immediately.
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                const std::string bytes(buf, static_cast<std::size_t>(n));
                // Recorded before it is acted on, at every stage, even those where on_bytes()
                // ignores input. A chunk is whatever one read returned, not a line or a client's
                // write.
                received_.push_back({clock::now(), bytes});
                on_bytes(bytes);
                changed_.notify_all();
            }
        }
    }
}

}  // namespace testbed
