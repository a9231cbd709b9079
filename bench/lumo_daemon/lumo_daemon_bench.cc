// Start-up time and footprint of the amplifier daemon, measured by hand:
//
//   umockdev-wrapper build/default/bench/lumo_daemon/lumo_daemon_bench [seconds]
//
// 1. Start-up: time from starting the program to the first successful
//    GET /v1/health, 10 runs each with the emulated module answering at once
//    and with -m dummy.
// 2. Footprint with the emulated module: resident memory and CPU time of the
//    idle daemon over `seconds` (default 60), then under a steady load of 100
//    reads per second of data/gain over the same time.
#include "common/unique_fd.hh"
#include "testbed/lumo_gpio/lumo_gpio.hh"
#include "testbed/opt48_module/opt48_module.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"
#include "tests/support/child_process.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One HTTP/1.1 GET on a fresh connection; true for a 200 answer.
bool http_get_ok(unsigned int port, const std::string& target) {
    const dh::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    const int fd = socket.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        // A short write counts as a failure; the rest is not sent in a second call.
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // "HTTP/1.1 200" is 8 + 1 + 3 = 12 characters, so the first 12 bytes decide. A first
            // read that brings fewer counts as a failure, and the rest of the answer is left
            // unread.
            ok = n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
        }
    }
    return ok;
}

// The CPU time is a running total since the process started, so callers subtract two samples. The
// resident size is the value at that moment.
struct proc_sample {
    double cpu_seconds;
    long rss_kib;
};

proc_sample sample(pid_t pid) {
    proc_sample s{0, 0};
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold blanks or a ')', so the split
    // begins behind the last ')'; + 2 skips that character and the blank after it.
    const auto close_paren = line.rfind(')');
    std::istringstream fields(line.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // After the command: state is field 3, utime 14, stime 15 (1-based).
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // f[0] is field 3, so field 14 is f[11] and field 15 is f[12]. With 100 ticks per second,
    // utime 180 and stime 70 give (180 + 70) / 100 = 2.5 s.
    if (f.size() > 13) s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    return s;
}

struct daemon_env {
    std::string dir;
    std::vector<std::string> env;
};

// Starts the program and polls its health until it answers 200, then returns the milliseconds that
// took. With `keep` the running child is handed to the caller, who must stop it; without it the
// child is stopped here. Throws when the child ends before it has answered.
double start_once(const std::vector<std::string>& args, const daemon_env& de, unsigned int port,
                  std::unique_ptr<test_support::child_process>* keep = nullptr) {
    // Taken before the process is created, so that loading the program is part of the figure.
    const auto t0 = clock_type::now();
    auto child = std::make_unique<test_support::child_process>(args, de.env);
    while (!http_get_ok(port, "/v1/health")) {
        if (!child->running()) {
            throw std::runtime_error("daemon ended: " + child->err());
        }
        // The pause between two polls limits how finely the start-up time is resolved.
        std::this_thread::sleep_for(200us);
    }
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    if (keep != nullptr) {
        *keep = std::move(child);
    } else {
        // Waiting for the exit matters because the next run starts a daemon on the same port.
        child->send_signal(SIGTERM);
        child->wait_for_exit(30s);
    }
    return ms;
}

// Takes a copy because it sorts. The median is the element at size / 2: of 10 runs that is index
// 5, the sixth smallest. The list must not be empty.
void report_startup(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("start-up %-16s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%zu runs)\n", what,
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int run(int argc, char** argv) {
    if (!testbed::umockdev_bed::available()) {
        std::cerr << "run me under umockdev-wrapper\n";
        return 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    char dir_template[] = "/tmp/lumo-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);

    // The module and the GPIO are built on the bed, so they are declared after it and destroyed
    // before it.
    testbed::umockdev_bed bed;
    testbed::opt48_module module(bed.add_tty("ttymxc4"));
    testbed::lumo_gpio gpio(bed);

    // A preload list that is already set is appended after a colon, so that the daemon loads both
    // it and the FIONBIO library.
    const char* preload = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe): never set
    daemon_env de{
        dir,
        {"DEVICE_HANDLERS_DIR=" + dir, std::string("LD_PRELOAD=") + TTY_FIONBIO_PRELOAD +
                                           (preload ? std::string(":") + preload : std::string())}};
    // The runs share this one port, one after the other.
    const unsigned int port = test_support::free_port();
    const std::string bin = LUMO_DEVICE_HANDLER_BIN;
    const std::vector<std::string> emulated{bin, "-p", std::to_string(port)};
    const std::vector<std::string> dummy{bin, "-m", "dummy", "-p", std::to_string(port)};

    std::vector<double> a, b;
    for (int i = 0; i < 10; ++i) a.push_back(start_once(emulated, de, port));
    for (int i = 0; i < 10; ++i) b.push_back(start_once(dummy, de, port));
    report_startup("emulated module", a);
    report_startup("-m dummy", b);

    std::unique_ptr<test_support::child_process> daemon;
    // The measured time is ignored here; this start only provides the daemon for the footprint
    // part.
    start_once(emulated, de, port, &daemon);
    const pid_t pid = daemon->pid();
    std::this_thread::sleep_for(2s);  // past start-up

    auto s0 = sample(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto s1 = sample(pid);
    // Scaled to a minute: 0.05 s of CPU time over 30 s is 0.05 * 60 / 30 = 0.1 s per minute.
    std::printf("idle:        rss %6ld KiB  cpu %6.3f s per minute\n", s1.rss_kib,
                (s1.cpu_seconds - s0.cpu_seconds) * 60.0 / seconds);

    // One read per 10 ms makes 100 per second. `next` advances by the period and not from the end
    // of a read, so a slow read shortens the following pauses instead of lowering the rate.
    const auto period = 10ms;
    auto next = clock_type::now();
    const auto end = next + std::chrono::seconds(seconds);
    unsigned int failures = 0, reads = 0;
    s0 = sample(pid);
    while (clock_type::now() < end) {
        if (!http_get_ok(port, "/v1/nodes/data/gain")) ++failures;
        ++reads;
        next += period;
        std::this_thread::sleep_until(next);
    }
    s1 = sample(pid);
    std::printf("100 reads/s: rss %6ld KiB  cpu %6.3f s per minute  (%u reads, %u failed)\n",
                s1.rss_kib, (s1.cpu_seconds - s0.cpu_seconds) * 60.0 / seconds, reads, failures);

    // The daemon must be gone before its socket directory is removed.
    daemon->send_signal(SIGTERM);
    daemon->wait_for_exit(30s);
    std::filesystem::remove_all(dir);
    return 0;
}

int main(int argc, char** argv) {
    // Ends through the destructors, so that the test bed's threads are
    // stopped and the daemon killed before the program exits.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
