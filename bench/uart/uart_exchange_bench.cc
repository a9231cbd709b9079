// Time per exchange of get_gain and set_gain through the OPT48 driver, with
// the module emulator answering at once on a pseudo-terminal.
//
// Reported per benchmark (over all timed exchanges, at least 10,000):
//   median_us, p99_us    time of one exchange (write, answer read, judged)
//   wire_us              time the same bytes take on a 115200-baud 8N1 line
//                        (86.8 us a byte, both directions)
//   median_wire, p99_wire  the two times as a fraction of wire_us
//   reads_per_byte       read system calls of the calling thread per byte
//                        received
//   cpu_wire             CPU time of the calling thread per exchange (user and
//                        system) as a fraction of wire_us
// The emulator's own thread is not counted in the system calls; its time is
// part of the exchange time, as a module's answer time would be.
#include "common/unique_fd.hh"
#include "lumo-device/lumo_device_accelink_opt0048.hh"
#include "platform/msg_log/msg_log.hh"
#include "testbed/opt48_module/opt48_module.hh"
#include "testbed/opt48_module/pty_pair.hh"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double wire_us_per_byte = 86.8;  // 10 bits at 115200 baud
constexpr int exchanges = 10000;

// Read system calls made so far by the calling thread.
long read_syscalls() {
    const dh::unique_fd fd(::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char text[512] = {};
    const auto n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return -1;
    const char* at = std::strstr(text, "syscr: ");
    return at == nullptr ? -1 : std::atol(at + 7);
}

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct bench_line {
    testbed::pty_pair pty;
    testbed::opt48_module module{pty.master_fd()};
    // No pins are used: any readable file stands in for the GPIO device.
    lumo_device_accelink_opt0048 device{"/dev/null", pty.slave_path()};
};

void run(benchmark::State& state, const std::function<void(lumo_device_accelink_opt0048&)>& call,
         const std::string& command, const std::string& answer) {
    msg_log::set_stderr_max_level(msg_log::warning);
    bench_line line;
    call(line.device);  // first exchange outside the measurement

    std::vector<double> samples;
    samples.reserve(exchanges);
    const long reads_before = read_syscalls();
    const double cpu_before = thread_cpu_us();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call(line.device);
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    const double cpu = thread_cpu_us() - cpu_before;
    const long reads = read_syscalls() - reads_before - 1;  // less the first look-up's own read

    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[samples.size() * 99 / 100];
    const std::size_t received = answer.size() * samples.size();
    const double wire = wire_us_per_byte * static_cast<double>(command.size() + answer.size());
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["wire_us"] = wire;
    state.counters["median_wire"] = median / wire;
    state.counters["p99_wire"] = p99 / wire;
    state.counters["cpu_wire"] = cpu / static_cast<double>(samples.size()) / wire;
    state.counters["reads_per_byte"] = static_cast<double>(reads) / static_cast<double>(received);
}

void get_gain(benchmark::State& state) {
    testbed::pty_pair probe;  // only to know the emulator's answer text
    testbed::opt48_module module(probe.master_fd());
    const std::string answer = "\r\n" + module.answer_text("MODE") + "\r\n>";
    run(
        state, [](lumo_device_accelink_opt0048& d) { benchmark::DoNotOptimize(d.get_gain()); },
        "MODE\r", answer);
}

void set_gain(benchmark::State& state) {
    run(
        state, [](lumo_device_accelink_opt0048& d) { d.set_gain(17.5f); }, "MODE G 17.500000\r",
        "\r\n>");
}

BENCHMARK(get_gain)->Iterations(exchanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(set_gain)->Iterations(exchanges)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
