// The program kesta_device_handler as a client and an operator meet it: run
// under the test's umockdev bed with its default device paths, reached over
// HTTP with curl.
#include "common/unique_fd.hh"
#include "test_support.hh"
#include "testbed/kesta/boot_loader_emulator.hh"
#include "testbed/kesta/reset_device_emulator.hh"
#include "tests/support/child_process.hh"
#include "tests/support/notify_listener.hh"

#include "dh_version.hh"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::curl;
using test_support::eventually;
using test_support::run_program;
using clock_type = std::chrono::steady_clock;

const std::string program = KESTA_DEVICE_HANDLER_BIN;

const std::string description =
    "Available options:\n"
    "  --help                                Print help message\n"
    "  --version                             Print the program's name and version\n"
    "  -d [ --device_path ] arg (=/dev/cn9130-reset)\n"
    "                                        path to reset device file (default \n"
    "                                        value: /dev/cn9130-reset)\n"
    "  -p [ --port ] arg (=9500)             listening socket port number (default \n"
    "                                        value: 9500)\n"
    "  --tcp-writes arg (=group)             who may write over TCP: group (the \n"
    "                                        daemon's user, root and the Unix \n"
    "                                        socket's group) or any (every local \n"
    "                                        user)\n"
    "  --sample-interval arg (=5)            seconds between two samples of the \n"
    "                                        readings under data/ (0: no sampling; \n"
    "                                        default 5)\n"
    "  --metrics-listen arg                  ADDRESS:PORT where /metrics alone is \n"
    "                                        also served, read-only, for a scraper \n"
    "                                        on another host (e.g. 0.0.0.0:9464 or \n"
    "                                        [::]:9464; default: none)\n"
    "  --log-level arg (=info)               records to log: error, warning, info or\n"
    "                                        debug (default info)\n"
    "\n";

using test_support::socket_dir;

// Help and bad command lines print the description and exit with 1,
// --version prints the name and version and exits with 0; none serves.
TEST(Program, HelpVersionAndBadCommandLines) {
    const std::string version = "kesta_device_handler " + std::string(dh_version) + "\n";
    struct row {
        std::vector<std::string> args;
        std::string out = description;
        int status = 1;
    };
    const std::vector<row> rows = {
        {{"--version"}, version, 0},
        {{"-p", "0", "--version"}, version, 0},
        {{"--version", "--help"}},  // help comes first
        {{"--version", "-p", "abc"}},
        {{"--help"}},
        {{"--bogus"}},
        {{"-p", "abc"}},
        {{"--port"}},
        {{"-x"}},
        {{"-p", "9500", "--help"}},
        {{"9502"}},  // a word that is no option
        {{"foo", "--version"}},
        // Ports: a number from 0 to 65535 and nothing else.
        {{"-p", "-1"}},
        {{"-p", "70000"}},
        {{"-p", "65536"}},
        {{"-p", "+80"}},
        {{"-p", "80x"}},
        {{"-p", ""}},
        // Metrics addresses: a numeric address (IPv6 in brackets) and a port.
        {{"--metrics-listen", "board:9464"}},
        {{"--metrics-listen", "[::1]9464"}},
        {{"--metrics-listen", "127.0.0.1:-1"}},
        // Log levels: error, warning, info or debug.
        {{"--log-level", "notice"}},
        {{"--log-level", "Debug"}},
        {{"--log-level"}},
        {{"--version", "--log-level", "3"}},
    };
    socket_dir dir;  // should a row start serving after all
    for (const auto& r : rows) {
        std::vector<std::string> args{program};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto done = run_program(args, {dir.env()});
        SCOPED_TRACE(args.back());
        ASSERT_TRUE(done.status.has_value());
        EXPECT_EQ(*done.status, r.status);
        EXPECT_EQ(done.out, r.out);
    }
}

// A daemon that cannot start says why as an error, naming the device and
// what failed, and ends with status 1; so does a bad command line. A device
// path that names no character device fails the start at once, a FIFO
// without a writer too.
TEST(Program, StartFailuresAndBadCommandLinesAreLoggedAsErrors) {
    socket_dir dir;
    char files_template[] = "/tmp/kesta-program-XXXXXX";
    ASSERT_NE(::mkdtemp(files_template), nullptr);
    const std::string files = files_template;
    const std::string fifo = files + "/fifo";
    const std::string file = files + "/file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "1\n";

    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/dev/cn9130-reset-absent",
         "Failed to open reset device file /dev/cn9130-reset-absent: No such file or directory"},
        {fifo, "Reset device file " + fifo + " is a FIFO, not a character device: No such device"},
        {files,
         "Reset device file " + files + " is a directory, not a character device: No such device"},
        {file, "Reset device file " + file +
                   " is a regular file, not a character device: No such device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto failed = test_support::run_program_on_journal_stream(
            {program, "-d", c.path, "-p", "0"}, {dir.env()}, 10s);
        ASSERT_TRUE(failed.status.has_value()) << "still running: " << failed.err;
        EXPECT_EQ(*failed.status, 1);
        EXPECT_NE(failed.err.find("<3>error [kesta_dh] " + c.error + "\n"), std::string::npos)
            << failed.err;
        EXPECT_EQ(failed.err.find("Serving "), std::string::npos) << failed.err;
    }
    std::filesystem::remove_all(files);

    const auto bad =
        test_support::run_program_on_journal_stream({program, "--log-level", "loud"}, {dir.env()});
    ASSERT_TRUE(bad.status.has_value());
    EXPECT_EQ(*bad.status, 1);
    EXPECT_EQ(bad.out, description);
    EXPECT_NE(bad.err.find("<3>error [kesta_dh] Bad command line: "), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("'--log-level'"), std::string::npos) << bad.err;
}

// The daemon over the emulated reset device. No console is emulated, so the
// watcher gives up at once and a SIGTERM ends the daemon promptly.
class RunningProgram : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        // Port 0: the system picks a free port, which the serving line names.
        std::vector<std::string> args{program, "-p", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        env.push_back(dir.env());
        daemon = std::make_unique<child_process>(args, env);
        ASSERT_TRUE(eventually(
            [&] {
                port = test_support::serving_port(daemon->err());
                return port != 0 || !daemon->running();
            },
            30s));
        ASSERT_TRUE(daemon->running()) << daemon->err();
        ASSERT_FALSE(curl({url("/v1/health")}).empty()) << daemon->err();
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    // "<status> <body>" of a PUT of `json` to the node.
    std::string put(const std::string& path, const std::string& json) const {
        return curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data", json, "-w",
                     " %{http_code}", url("/v1/nodes/" + path)});
    }

    void stop_and_expect_status_0() {
        daemon->send_signal(SIGTERM);
        const auto status = daemon->wait_for_exit(30s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
        EXPECT_EQ(*status, 0) << daemon->err();
    }

    socket_dir dir;
    testbed::umockdev_bed bed;
    testbed::reset_device_emulator device{bed};
    unsigned int port = 0;
    std::unique_ptr<child_process> daemon;
};

TEST_F(RunningProgram, NodesAnswerOverHttpAndTheUnixSocket) {
    start();
    device.set_level(0, 2);
    EXPECT_EQ(curl({url("/v1/nodes/data/reset")}), R"({"data/reset":true})");
    device.set_level(0, 0);
    EXPECT_EQ(curl({"--unix-socket", dir.path + "/reset", "http://localhost/v1/nodes/data/reset"}),
              R"({"data/reset":false})");

    EXPECT_EQ(put("command/reset", "false"), R"({"command/reset":false} 200)");
    const auto asked = clock_type::now();
    EXPECT_EQ(put("command/reset", "true"), R"({"command/reset":true} 200)");
    const auto requests = device.wait_for_requests(3, 10s);
    ASSERT_EQ(requests.size(), 3u);  // two reads, then the set request
    EXPECT_EQ(requests[2].number, testbed::reset_device_emulator::set_request);
    EXPECT_EQ(requests[2].addr, 0u);
    EXPECT_GE(requests[2].time - asked, 100ms);

    stop_and_expect_status_0();
    // The port as given on the command line (0: the system's choice, which
    // the serving line names).
    EXPECT_NE(daemon->err().find("kesta_device_handler starting on port: 0"), std::string::npos);
}

TEST_F(RunningProgram, CommandRefusesNumbersAndStringsAndSetsNothing) {
    start();
    const struct {
        const char* json;
        const char* actual;
    } cases[] = {{"1", "32-bit unsigned integer"}, {R"("true")", "string"}};
    for (const auto& c : cases) {
        const std::string answer = put("command/reset", c.json);
        SCOPED_TRACE(c.json);
        EXPECT_NE(answer.find(R"("code":-22)"), std::string::npos) << answer;
        EXPECT_NE(answer.find(std::string(R"("message":"Invalid value type: expected bool, got )") +
                              c.actual + "\""),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.substr(answer.size() - 4), " 400") << answer;
    }
    // A read afterwards is the marker: nothing came before it.
    EXPECT_EQ(curl({url("/v1/nodes/data/reset")}), R"({"data/reset":false})");
    const auto requests = device.wait_for_requests(1, 10s);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, testbed::reset_device_emulator::read_request);
    stop_and_expect_status_0();
}

TEST_F(RunningProgram, DeviceOptionPicksAnotherResetDevice) {
    testbed::reset_device_emulator other(bed, "cn9130-reset-b", "10:131");
    other.set_level(0, 1);
    start({"-d", "/dev/cn9130-reset-b"});
    EXPECT_EQ(curl({url("/v1/nodes/data/reset")}), R"({"data/reset":true})");
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_TRUE(device.requests().empty());
    stop_and_expect_status_0();
}

// The slow one: the real 60-second wait. SIGTERM arrives while the watcher
// waits; the daemon stops serving but ends only after the boot loader has got
// its Ctrl-C and the boot command.
TEST_F(RunningProgram, BootLoaderAtItsPromptIsBootedAfterTheWaitEvenWhenStopped) {
    testbed::boot_loader_emulator loader(bed);  // /dev/ttymxc3
    loader.power_on_to_prompt();
    const auto started = clock_type::now();
    test_support::notify_listener manager;
    start({}, {manager.env()});
    ASSERT_EQ(manager.next(30s), "READY=1");

    // Stopped in its first minute, the daemon says what it waits for, in
    // the log and in its status, and then finishes the check.
    daemon->send_signal(SIGTERM);
    ASSERT_EQ(manager.next(30s), "STOPPING=1");
    const std::string status_line = manager.next(30s);
    EXPECT_TRUE(std::regex_match(
        status_line,
        std::regex("STATUS=Stopping after the boot console check, within about [0-9]+ s")))
        << status_line;
    // Neither a second stop nor a Ctrl-C more ends it between its Ctrl-C and
    // its "boot".
    ASSERT_TRUE(loader.wait_for_received("\x03", 120s)) << loader.received();
    daemon->send_signal(SIGTERM);
    daemon->send_signal(SIGINT);
    ASSERT_TRUE(loader.wait_for_received("boot\n", 120s)) << loader.received();
    const auto chunks = loader.received_chunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().bytes.substr(0, 1), "\x03");
    EXPECT_GE(chunks.front().time - started, 60s);
    EXPECT_EQ(loader.received(),
              "\x03"
              "boot\n");
    EXPECT_EQ(loader.commands(), std::vector<std::string>{"boot"});

    const auto status = daemon->wait_for_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::string err = daemon->err();
    EXPECT_NE(err.find("MSG_PERSISTENT - U-Boot stopped"), std::string::npos) << err;
    EXPECT_NE(err.find("MSG_PERSISTENT - U-Boot, boot command sent"), std::string::npos) << err;
    EXPECT_NE(err.find("Stopping after the boot console check, within about"), std::string::npos)
        << err;
}

TEST_F(RunningProgram, ResetAnsweredJustBeforeSigtermIsCarriedOut) {
    start();
    EXPECT_EQ(put("command/reset", "true"), R"({"command/reset":true} 200)");
    stop_and_expect_status_0();  // SIGTERM at once, within the 100 ms
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, testbed::reset_device_emulator::set_request);
    EXPECT_NE(daemon->err().find("Reset of line 0 requested (1 request)"), std::string::npos)
        << daemon->err();
}

// The journal names a failing reset device when its reads start failing and
// when they work again, with the count, not at every read.
TEST_F(RunningProgram, FailingReadsAreLoggedWhenTheyStartAndWhenTheyEnd) {
    start({"--sample-interval", "0"});  // only the client's reads
    const auto count = [&](const std::string& text) {
        const std::string err = daemon->err();
        std::size_t n = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    };
    const std::string failing =
        "warning [kesta_dh_faults] Reset device /dev/cn9130-reset failing: read of line 0: "
        "Input/output error";
    const std::string works_again =
        "info [kesta_dh_faults] Reset device /dev/cn9130-reset works again: read of line 0 "
        "succeeded after 3 failed requests";

    device.fail_with(EIO);
    for (int i = 0; i < 3; ++i) {
        const std::string answer = curl({url("/v1/nodes/data/reset")});
        EXPECT_NE(answer.find(R"("code":-5)"), std::string::npos) << answer;
    }
    ASSERT_TRUE(eventually([&] { return count(failing) != 0; })) << daemon->err();
    device.fail_with(0);
    EXPECT_EQ(curl({url("/v1/nodes/data/reset")}), R"({"data/reset":false})");
    EXPECT_EQ(curl({url("/v1/nodes/data/reset")}), R"({"data/reset":false})");
    stop_and_expect_status_0();
    daemon->finish_output();
    EXPECT_EQ(count(failing), 1u) << daemon->err();
    EXPECT_EQ(count(works_again), 1u) << daemon->err();
    EXPECT_EQ(count("[kesta_dh_faults]"), 2u) << daemon->err();
}

// curl run as user nobody (65534) with the given supplementary groups, and
// without the test bed's preload; "<body> <status>", or the exit status of
// curl when it could not connect.
std::string curl_as_nobody(const std::string& groups, std::vector<std::string> args) {
    std::vector<std::string> all{"/usr/bin/env",  "-u",           "LD_PRELOAD", "/usr/bin/setpriv",
                                 "--reuid=65534", "--regid=65534"};
    all.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    all.insert(all.end(), {"/usr/bin/curl", "-s", "--max-time", "30", "-w", " %{http_code}"});
    all.insert(all.end(), args.begin(), args.end());
    const auto done = run_program(all);
    return done.status == 0 ? done.out : "curl status " + std::to_string(done.status.value_or(-1));
}

// Reading is open to every local user; writing needs root, the daemon's user
// or the Unix socket's group, over either socket, unless the operator lets
// every TCP client write.
TEST_F(RunningProgram, OnlyTheSocketsGroupMayWriteOverEitherSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // others may reach the socket's folder
    start();
    const std::string socket = dir.path + "/reset";
    const std::vector<std::string> write = {"-X", "PUT", "--data", "false"};
    const auto tcp_write = [&](const std::string& groups) {
        auto args = write;
        args.push_back(url("/v1/nodes/command/reset"));
        return curl_as_nobody(groups, args);
    };
    const auto unix_write = [&](const std::string& groups) {
        auto args = write;
        args.insert(args.end(),
                    {"--unix-socket", socket, "http://localhost/v1/nodes/command/reset"});
        return curl_as_nobody(groups, args);
    };
    const std::string refused =
        R"({"error":{"code":-13,"message":"Writing needs the daemon's user, root or )"
        R"(membership of the group that owns the Unix socket"}} 403)";

    EXPECT_EQ(curl_as_nobody("", {url("/v1/nodes/data/reset")}), R"({"data/reset":false} 200)");
    EXPECT_EQ(tcp_write(""), refused);
    // Over TCP only the user is known: membership is the group database's.
    EXPECT_EQ(tcp_write("0"), refused);
    EXPECT_EQ(put("command/reset", "false"), R"({"command/reset":false} 200)");  // root
    // The socket (mode 0660, group 0) lets members in, and they may write.
    EXPECT_EQ(unix_write("0"), R"({"command/reset":false} 200)");
    EXPECT_EQ(unix_write(""), "curl status 7");
    for (const auto& request : device.requests())
        EXPECT_NE(request.number, testbed::reset_device_emulator::set_request);
    stop_and_expect_status_0();

    start({"--tcp-writes", "any"});
    EXPECT_EQ(tcp_write(""), R"({"command/reset":false} 200)");
    stop_and_expect_status_0();
}

// Private memory a running process has written (kB), from the kernel's
// summary: its heap and stacks, not the program's own pages read in for the
// first time (Private_Clean), which a larger program touches more of.
long private_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Private_Dirty:", 0) == 0)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// Hostile inputs: a body nested 32,768 levels deep leaves no stack behind,
// and the signals a terminal or a closed pipe sends end nothing.
TEST_F(RunningProgram, DeepJsonAndStraySignalsLeaveTheDaemonAsItWas) {
    // No sampling: a round between the two readings of the private memory
    // would count its own allocations (under the sanitizers, 1 MB once).
    start({"--sample-interval", "0"});
    EXPECT_EQ(put("command/reset", "[[1]]"), put("command/reset", "[[1]]"));  // warm up
    const long before = private_kb(daemon->pid());
    ASSERT_GT(before, 0);
    const std::string deep = put("command/reset", std::string(32768, '['));
    EXPECT_NE(deep.find("nested too deeply"), std::string::npos) << deep;
    EXPECT_EQ(deep.substr(deep.size() - 3), "400");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under AddressSanitizer what the parse allocated and freed waits in the
    // sanitizer's quarantine (its stack of values grows to half a MB in
    // steps), so it would count as kept; under ThreadSanitizer the shadow of
    // every byte the parse touched is private memory too. The figure means
    // something only without them.
    EXPECT_LT(private_kb(daemon->pid()) - before, 512) << "kB of private memory kept";
#endif

    for (const int signal : {SIGPIPE, SIGHUP}) daemon->send_signal(signal);
    EXPECT_EQ(curl({url("/v1/nodes/data/reset")}), R"({"data/reset":false})");
    EXPECT_TRUE(daemon->running());
    stop_and_expect_status_0();
}

// Out of descriptors, accepting fails again every 100 ms; the log names the
// condition once a second, with the number of failures in between.
TEST_F(RunningProgram, AcceptFailuresAreLoggedOncePerSecond) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime checks need descriptors of their own (a pipe
    // to probe memory), which this test takes from the daemon.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    start();
    // Set on the running daemon (a launcher could not start a program built
    // for another machine that runs under an emulator).
    ASSERT_EQ(
        run_program({"/usr/bin/prlimit", "--pid", std::to_string(daemon->pid()), "--nofile=48:48"})
            .status,
        0);
    std::vector<dh::unique_fd> clients;
    for (int i = 0; i < 64; ++i) {
        dh::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        clients.push_back(std::move(fd));
    }
    const auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream log(daemon->err());
        for (std::string line; std::getline(log, line);)
            if (line.find("accept failed") != std::string::npos) out.push_back(line);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return lines().size() >= 2; }, 30s)) << daemon->err();
    const auto logged = lines();
    EXPECT_NE(logged[0].find("Too many open files"), std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find("more failures not logged"), std::string::npos) << logged[1];
    clients.clear();
    stop_and_expect_status_0();
}

// A start that fails does not wait for the boot console check.
TEST_F(RunningProgram, PortInUseEndsTheDaemonAtOnceWithItsError) {
    testbed::boot_loader_emulator loader(bed);  // /dev/ttymxc3: the check would wait 60 s
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned int taken_port = ntohs(address.sin_port);

    const auto done = run_program({program, "-p", std::to_string(taken_port)}, {dir.env()}, 20s);
    ::close(taken);
    ASSERT_TRUE(done.status.has_value()) << "still running";
    EXPECT_NE(*done.status, 0);
    EXPECT_FALSE(done.err.empty());
    EXPECT_TRUE(loader.received().empty());
}

}  // namespace
