// The program lumo_device_handler as an operator meets it: its command line,
// the dummy model over the API, and the OPT48 driver on the emulated module
// at the default device paths (/dev/ttymxc4, /dev/LUMO_gpio), alone or on the
// whole emulated board (for the hardware reset).
#ifdef LUMO_PROGRAM_TESTS_ON_BOARD
#include "board-emulator/board.hh"
#endif
#include "testbed/lumo_gpio/lumo_gpio.hh"
#include "testbed/opt48_module/opt48_module.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"
#include "tests/support/child_process.hh"

#include "dh_version.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::curl;
using test_support::eventually;
using test_support::run_program;

const std::string program = LUMO_DEVICE_HANDLER_BIN;

const std::string description =
    "Available options:\n"
    "  --help                                Print help message\n"
    "  --version                             Print the program's name and version\n"
    "  -u [ --uart_path ] arg (=/dev/ttymxc4)\n"
    "                                        path to booster uart file (default \n"
    "                                        value: /dev/ttymxc4)\n"
    "  -g [ --gpio_path ] arg (=/dev/LUMO_gpio)\n"
    "                                        path to booster gpio file (default \n"
    "                                        value: /dev/LUMO_gpio)\n"
    "  -p [ --port ] arg (=9500)             listening socket port number (default \n"
    "                                        value: 9500)\n"
    "  -m [ --model ] arg (=accelink_opt48)  lumo-device, values: accelink_opt48, \n"
    "                                        dummy (default: accelink_opt48)\n"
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
    "                                        debug (debug adds each serial exchange \n"
    "                                        with the module; default info)\n"
    "\n";

using test_support::socket_dir;

// Help and command-line errors exit with 1, --version with 0; none serves.
TEST(Program, HelpVersionAndCommandLineErrors) {
    struct row {
        std::vector<std::string> args;
        std::string out;
        int status = 1;
    };
    const std::string version = "lumo_device_handler " + std::string(dh_version) + "\n";
    const row rows[] = {
        {{"--version"}, version, 0},
        {{"-m", "dummy", "-p", "0", "--version"}, version, 0},
        {{"--version", "--help"}, description},  // help comes first
        {{"--version", "-p", "nine"}, description},
        {{"--version=1"}, description},
        {{"--help"}, description},
        {{"--bogus"}, description},
        {{"-p", "nine"}, description},
        // Ports: a number from 0 to 65535 and nothing else, refused before
        // any device is opened.
        {{"-p", "-1"}, description},
        {{"-p", "70000"}, description},
        {{"-p", "65536"}, description},
        {{"--port", "4294967295"}, description},
        {{"-p", "1e3"}, description},
        // Sample intervals: 0 or 0.1 to 3600 seconds, up to three decimals.
        {{"--sample-interval", "0.05"}, description},
        {{"--sample-interval", "3601"}, description},
        {{"--sample-interval", "-1"}, description},
        {{"--sample-interval", "1.2345"}, description},
        {{"--sample-interval", "5s"}, description},
        // Metrics addresses: a numeric address (IPv6 in brackets) and a port.
        {{"--metrics-listen", "localhost:9464"}, description},
        {{"--metrics-listen", "0.0.0.0"}, description},
        {{"--metrics-listen", "::1:9464"}, description},
        {{"--metrics-listen", "0.0.0.0:65536"}, description},
        {{"--metrics-listen", "[::1]:"}, description},
        // Log levels: error, warning, info or debug.
        {{"--log-level", "notice"}, description},
        {{"--log-level", "INFO"}, description},
        {{"--log-level"}, description},
        {{"--version", "--log-level", "7"}, description},
        {{"-h"}, description},  // help has no short form
        // Words that are no options: a setting without its option's name.
        {{"9502"}, description},
        {{"dummy", "--version"}, description},
        {{"-p", "0", "extra"}, description},
        {{"-m", "ACCELINK_OPT48"}, "Invalid model: ACCELINK_OPT48\n"},
        {{"-m", "Dummy"}, "Invalid model: Dummy\n"},
    };
    socket_dir dir;  // should a row start serving after all
    for (const auto& r : rows) {
        std::vector<std::string> args{program};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto done = run_program(args, {dir.env()});
        SCOPED_TRACE(r.args.back());
        ASSERT_TRUE(done.status.has_value());
        EXPECT_EQ(*done.status, r.status);
        EXPECT_EQ(done.out, r.out);
    }
}

// A daemon that cannot start says why as an error, naming the device and
// what failed; so does a bad command line.
TEST(Program, StartFailuresAndBadCommandLinesAreLoggedAsErrors) {
    socket_dir dir;
    const auto missing = test_support::run_program_on_journal_stream(
        {program, "-u", "/dev/absent-tty", "-g", "/dev/absent-gpio", "-p", "0"}, {dir.env()});
    ASSERT_TRUE(missing.status.has_value());
    EXPECT_EQ(*missing.status, 2);
    EXPECT_NE(missing.err.find("<3>error [lumo_device_handler] Cannot open the serial line "
                               "/dev/absent-tty: No such file or directory\n"),
              std::string::npos)
        << missing.err;

    const auto bad =
        test_support::run_program_on_journal_stream({program, "--log-level", "loud"}, {dir.env()});
    ASSERT_TRUE(bad.status.has_value());
    EXPECT_EQ(*bad.status, 1);
    EXPECT_EQ(bad.out, description);
    EXPECT_NE(bad.err.find("<3>error [lumo_device_handler] Bad command line: "), std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("'--log-level'"), std::string::npos) << bad.err;
}

class RunningProgram : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra, std::vector<std::string> env = {}) {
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
            60s));
        ASSERT_TRUE(daemon->running()) << daemon->err();
        ASSERT_FALSE(curl({url("/v1/health")}).empty()) << daemon->err();
    }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }
    rapidjson::Document get_json(const std::string& target) {
        rapidjson::Document d;
        d.Parse(curl({url(target)}).c_str());
        return d;
    }
    // The value of the sample `name` (labels included) on the daemon's
    // /metrics page; -1 when it is missing.
    double metric(const std::string& name) {
        const std::string page = "\n" + curl({url("/metrics")});
        const auto at = page.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::stod(page.substr(at + name.size() + 2));
    }
    void stop_and_expect_status_0() {
        daemon->send_signal(SIGTERM);
        const auto status = daemon->wait_for_exit(30s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
        EXPECT_EQ(*status, 0) << daemon->err();
        EXPECT_NE(daemon->err().find("LUMO device handler destroyed"), std::string::npos);
    }

    socket_dir dir;
    unsigned int port = 0;
    std::unique_ptr<child_process> daemon;
};

TEST_F(RunningProgram, DummyModelServesTheWholeTree) {
    start({"-m", "dummy"});
    // Every node but the two commands is readable; data/caseTemperature has
    // no value until its first poll, a second after start.
    rapidjson::Document all;
    ASSERT_TRUE(eventually([&] {
        all = get_json("/v1/nodes/");
        return all.IsObject() && all["errors"].MemberCount() == 0;
    }));
    EXPECT_EQ(all["values"].MemberCount(), 60u);
    EXPECT_STREQ(all["values"]["data/fwVersion"].GetString(), "dummy");
    EXPECT_TRUE(all["values"]["data/configStatus"].GetBool());
    EXPECT_EQ(get_json("/v1/info/").MemberCount(), 62u);
    EXPECT_EQ(
        curl({"--unix-socket", dir.path + "/lumo", "http://localhost/v1/nodes/data/dhStatus"}),
        R"({"data/dhStatus":"up"})");
    stop_and_expect_status_0();
}

// Asio's serial port needs the FIONBIO fix on umockdev's ttys, preloaded
// before umockdev's own library.
std::string fionbio_preload_env() {
    // The tests never change LD_PRELOAD.
    const char* preload = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe)
    return std::string("LD_PRELOAD=") + TTY_FIONBIO_PRELOAD +
           (preload ? std::string(":") + preload : std::string());
}

// The OPT48 driver on the emulated module.
class EmulatedModule : public RunningProgram {
  protected:
    void SetUp() override {
        if (!testbed::umockdev_bed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        bed = std::make_unique<testbed::umockdev_bed>();
        module = std::make_unique<testbed::opt48_module>(bed->add_tty("ttymxc4"));
        gpio = std::make_unique<testbed::lumo_gpio>(*bed);
        preload_env = fionbio_preload_env();
    }
    void TearDown() override {
        if (daemon && daemon->running()) daemon->send_signal(SIGTERM);
        daemon.reset();
    }
    // Lines of the daemon's log so far that hold `what`.
    std::size_t log_lines_with(const std::string& what) const {
        const std::string log = daemon->err();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    std::unique_ptr<testbed::umockdev_bed> bed;
    std::unique_ptr<testbed::opt48_module> module;
    std::unique_ptr<testbed::lumo_gpio> gpio;
    std::string preload_env;
};

TEST_F(EmulatedModule, StartsTheModuleAndPublishesAlarmChanges) {
    start({}, {preload_env});
    const auto lines = module->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ECHO OFF\r");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "LOS N\r"), lines.end());

    EXPECT_EQ(curl({url("/v1/nodes/data/fwVersion")}),
              R"({"data/fwVersion":")" + module->state().fw_version + R"("})");
    EXPECT_EQ(curl({"-X", "PUT", "--data", "17.5", url("/v1/nodes/config/gain")}), "{}");
    EXPECT_EQ(module->state().mode_value, 17.5f);

    // A subscriber sees a module alarm appear (the alarm task polls once a
    // second).
    child_process watcher(
        {"/usr/bin/curl", "-s", "-N", url("/v1/events?path=alarms/pumpTemperature/severity")});
    ASSERT_TRUE(
        eventually([&] { return watcher.out().find(R"("value":0)") != std::string::npos; }, 30s))
        << watcher.out();
    module->set_extra_alarms("TMP");
    ASSERT_TRUE(
        eventually([&] { return watcher.out().find(R"("value":1)") != std::string::npos; }, 30s))
        << watcher.out();
    watcher.send_signal(SIGTERM);
    watcher.wait_for_exit(10s);

    stop_and_expect_status_0();
    EXPECT_EQ(log_lines_with("[serial_exchange]"), 0u) << "logged below debug";
}

// At debug each exchange with the module is logged: the command, the answer,
// the time it took.
TEST_F(EmulatedModule, DebugLevelLogsEachSerialExchange) {
    start({"--log-level", "debug"}, {preload_env});
    const std::string echo_off =
        "debug [serial_exchange] /dev/ttymxc4: sent \"ECHO OFF\\r\", answer \"\" after ";
    EXPECT_TRUE(eventually([&] { return log_lines_with(echo_off) > 0; }, 30s)) << daemon->err();
    stop_and_expect_status_0();
}

// A GPIO device that cannot be opened ends the start with an error naming it.
TEST_F(EmulatedModule, MissingGpioDeviceIsLoggedAsAnErrorNamingIt) {
    const auto done = test_support::run_program_on_journal_stream(
        {program, "-g", "/dev/absent-gpio", "-p", "0"}, {dir.env(), preload_env});
    ASSERT_TRUE(done.status.has_value());
    EXPECT_EQ(*done.status, 2);
    EXPECT_NE(done.err.find("<3>error [lumo_device_handler] Failed to open lumo device file "
                            "/dev/absent-gpio: No such file or directory\n"),
              std::string::npos)
        << done.err;
}

// Each pin write logs a line; a client toggling a pin as fast as it can gets
// 20 of them a second into the log, and the rest counted.
TEST_F(EmulatedModule, PinWriteFloodIsCappedInTheLog) {
    start({}, {preload_env});
    const auto count = [&](const std::string& what) {
        const std::string log = daemon->err();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    const std::size_t before = count("ioctl(");
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> args{"/usr/bin/curl", "-s", "-o", "/dev/null"};
    for (int i = 0; i < 400; ++i) {
        if (i != 0) args.emplace_back("--next");
        args.insert(args.end(),
                    {"-o", "/dev/null", "-X", "PUT", "--data", i % 2 == 0 ? "true" : "false",
                     url("/v1/nodes/config/pin/eyesafe")});
    }
    const auto flood = test_support::run_program(args, {}, 120s);
    ASSERT_EQ(flood.status, 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    EXPECT_LE(count("ioctl(") - before, 20 * static_cast<std::size_t>(seconds + 2))
        << "in " << seconds << " s";
    // The count comes with the next line after the flood's second.
    bool level = false;
    EXPECT_TRUE(eventually(
        [&] {
            curl({"-X", "PUT", "--data", level ? "true" : "false",
                  url("/v1/nodes/config/pin/eyesafe")});
            level = !level;
            return count("log records of channel lumo_device") > 0;
        },
        30s))
        << daemon->err().substr(0, 2000);
    stop_and_expect_status_0();
}

// The slow one: a silent module costs the exchange that notices it the
// driver's whole wait (six silences of 5 s).
TEST_F(EmulatedModule, SilenceRaisesTheCommunicationAlarmAndAnAnswerClearsIt) {
    start({}, {preload_env});
    child_process watcher(
        {"/usr/bin/curl", "-s", "-N", url("/v1/events?path=alarms/communicationFailure/severity")});
    ASSERT_TRUE(
        eventually([&] { return watcher.out().find(R"("value":0)") != std::string::npos; }, 30s))
        << watcher.out();

    const std::string stored = curl({url("/v1/nodes/config/gain")});
    testbed::opt48_faults faults;
    faults.silent = true;
    module->set_faults(faults);
    ASSERT_TRUE(
        eventually([&] { return watcher.out().find(R"("value":1)") != std::string::npos; }, 60s))
        << watcher.out();
    // While the line is not answering, pins still answer at once.
    EXPECT_EQ(curl({url("/v1/nodes/data/pin/reset")}), R"({"data/pin/reset":false})");
    // And the line's requests do not each wait for a give-up: one at a time
    // tries the line, the others are answered 503 -5 without reaching it.
    // (Writes: reads of one node would share a call. Each writes a value
    // other than the stored one, which would succeed without the line.)
    std::vector<std::unique_ptr<child_process>> writers;
    writers.reserve(10);
    for (int value = 14; writers.size() < 10; ++value) {
        const std::string text = std::to_string(value / 2 + 7) + (value % 2 == 0 ? ".25" : ".75");
        if (stored.find(':' + text + '}') != std::string::npos) continue;
        writers.push_back(std::make_unique<child_process>(
            std::vector<std::string>{"/usr/bin/curl", "-s", "-m", "100", "-w", "\n%{http_code}",
                                     "-X", "PUT", "--data", text, url("/v1/nodes/config/gain")}));
    }
    int refused_at_once = 0;
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->wait_for_exit(100s).has_value());
        writer->finish_output();
        const std::string out = writer->out();
        EXPECT_EQ(out.substr(out.rfind('\n') + 1), "503") << out;
        EXPECT_NE(out.find(R"("code":-5)"), std::string::npos) << out;
        if (out.find("its line gave up and has not answered since") != std::string::npos)
            ++refused_at_once;
    }
    EXPECT_GE(refused_at_once, 9);

    module->set_faults({});
    const auto cleared = [&] {
        const std::string out = watcher.out();
        const auto raised = out.find(R"("value":1)");
        return raised != std::string::npos && out.find(R"("value":0)", raised) != std::string::npos;
    };
    ASSERT_TRUE(eventually(cleared, 60s)) << watcher.out();
    EXPECT_EQ(curl({url("/v1/nodes/alarms/communicationFailure/severity")}),
              R"({"alarms/communicationFailure/severity":0})");
    watcher.send_signal(SIGTERM);
    watcher.wait_for_exit(10s);

    stop_and_expect_status_0();
}

// A module answering noise: from the third such answer in a row the line
// counts as failing, as a silent one does; the next good answer clears it.
// (The alarm task asks for the alarm report once a second.)
TEST_F(EmulatedModule, GarbageRaisesTheCommunicationAlarmAndAGoodAnswerClearsIt) {
    start({}, {preload_env});
    const std::string line = R"({line="/dev/ttymxc4"})";
    child_process watcher(
        {"/usr/bin/curl", "-s", "-N", url("/v1/events?path=alarms/communicationFailure/severity")});
    ASSERT_TRUE(
        eventually([&] { return watcher.out().find(R"("value":0)") != std::string::npos; }, 30s))
        << watcher.out();

    testbed::opt48_faults faults;
    faults.garbage = true;
    module->set_faults(faults);
    ASSERT_TRUE(
        eventually([&] { return watcher.out().find(R"("value":1)") != std::string::npos; }, 30s))
        << watcher.out();
    EXPECT_GE(metric("dh_serial_bad_answers_total" + line), 3);
    EXPECT_EQ(metric("dh_serial_error_answers_total" + line), 0);
    EXPECT_EQ(metric("dh_serial_give_ups_total" + line), 0);

    module->set_faults({});
    const auto cleared = [&] {
        const std::string out = watcher.out();
        const auto raised = out.find(R"("value":1)");
        return raised != std::string::npos && out.find(R"("value":0)", raised) != std::string::npos;
    };
    ASSERT_TRUE(eventually(cleared, 30s)) << watcher.out();
    watcher.send_signal(SIGTERM);
    watcher.wait_for_exit(10s);
    stop_and_expect_status_0();
}

// ERR answers, then a failing GPIO device: each answer and failed request
// shows on /metrics as soon as the read that met it has been answered, and
// each episode makes one log line when it starts and one when it ends,
// however many reads (the clients' and the alarm task's) meet it.
TEST_F(EmulatedModule, ErrAnswersAndAFailingGpioDeviceAreCountedAndLoggedOncePerEpisode) {
    start({}, {preload_env});
    const std::string line = R"(dh_serial_error_answers_total{line="/dev/ttymxc4"})";
    const std::string gpio_errors = R"(dh_device_errors_total{device="/dev/LUMO_gpio"})";
    EXPECT_EQ(metric(line), 0);
    EXPECT_EQ(metric(gpio_errors), 0);

    testbed::opt48_faults faults;
    faults.error_answers = true;
    module->set_faults(faults);
    EXPECT_NE(curl({url("/v1/nodes/data/tilt")}).find("get_tilt: response 'ERR'"),
              std::string::npos);
    EXPECT_GE(metric(line), 1);
    ASSERT_TRUE(eventually([&] { return metric(line) >= 5; }, 30s));
    // Refusals are answers: the line does not count as failing.
    EXPECT_EQ(curl({url("/v1/nodes/alarms/communicationFailure/severity")}),
              R"({"alarms/communicationFailure/severity":0})");
    EXPECT_EQ(metric(R"(dh_serial_bad_answers_total{line="/dev/ttymxc4"})"), 0);
    module->set_faults({});
    EXPECT_EQ(curl({url("/v1/nodes/data/tilt")}), R"({"data/tilt":0.0})");
    EXPECT_EQ(curl({url("/v1/nodes/data/tilt")}), R"({"data/tilt":0.0})");

    gpio->fail_requests(EIO);
    EXPECT_NE(curl({url("/v1/nodes/data/pin/reset")}).find("Failed to read pin value"),
              std::string::npos);
    EXPECT_GE(metric(gpio_errors), 1);
    ASSERT_TRUE(eventually([&] { return metric(gpio_errors) >= 5; }, 30s));
    gpio->fail_requests(0);
    EXPECT_EQ(curl({url("/v1/nodes/data/pin/reset")}), R"({"data/pin/reset":false})");
    EXPECT_EQ(curl({url("/v1/nodes/data/pin/reset")}), R"({"data/pin/reset":false})");
    const double failed = metric(gpio_errors);

    stop_and_expect_status_0();  // the whole log is in
    EXPECT_EQ(log_lines_with("module on /dev/ttymxc4 refuses commands: "), 1u) << daemon->err();
    EXPECT_EQ(log_lines_with("module on /dev/ttymxc4 accepts commands again after "), 1u);
    EXPECT_EQ(log_lines_with("GPIO device /dev/LUMO_gpio failing: read of pin "), 1u);
    EXPECT_EQ(log_lines_with(": Input/output error [lumo_device_accelink_opt0048.cc:"), 1u);
    EXPECT_EQ(log_lines_with("GPIO device /dev/LUMO_gpio works again: "), 1u);
    EXPECT_EQ(log_lines_with(" succeeded after " + std::to_string(static_cast<int>(failed)) +
                             " failed requests"),
              1u);
}

// SIGTERM while exchanges with a silent module are under way and queued: the
// daemon ends within one give-up (six silences of 5 s), not one per exchange.
TEST_F(EmulatedModule, SigtermWithASilentModuleEndsWithinOneGiveUp) {
    start({}, {preload_env});
    testbed::opt48_faults faults;
    faults.silent = true;
    module->set_faults(faults);
    const std::size_t before = module->lines().size();
    // The alarm task's next exchange is under way once the module reads it.
    ASSERT_TRUE(module->wait_for_lines(before + 1, 10s));
    // A queue of reads and writes for the module's lane.
    std::vector<std::unique_ptr<child_process>> clients;
    clients.reserve(20);
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<child_process>(
            i % 2 == 0 ? std::vector<std::string>{"/usr/bin/curl", "-s", "-m", "100",
                                                  url("/v1/nodes/data/gain")}
                       : std::vector<std::string>{"/usr/bin/curl", "-s", "-m", "100", "-X", "PUT",
                                                  "--data", "17", url("/v1/nodes/config/gain")}));
    // Reads of one node share a call: about half of them wait as one.
    const auto waiting = [&] {
        const std::string page = curl({url("/metrics")});
        const std::string name = "\ndh_lane_operations_waiting ";
        const auto at = page.find(name);
        return at == std::string::npos ? 0 : std::stoi(page.substr(at + name.size()));
    };
    ASSERT_TRUE(eventually([&] { return waiting() >= 5; }, 30s)) << waiting();

    daemon->send_signal(SIGTERM);
    const auto status = daemon->wait_for_exit(45s);
    ASSERT_TRUE(status.has_value()) << "still running 45 s after SIGTERM";
    EXPECT_EQ(*status, 0) << daemon->err();
    for (auto& c : clients) c->wait_for_exit(10s);
}

#ifdef LUMO_PROGRAM_TESTS_ON_BOARD
// The daemon on the emulated board, whose module restarts with its power-on
// settings (gain 18 dB, LOS mode A, ...) when a reset pulse ends. The board
// notices the pulse within a tick, well inside the daemon's wait for the
// module; a daemon that wrote back before the restart would see it undone.
class EmulatedBoard : public RunningProgram {
  protected:
    void SetUp() override {
        if (!testbed::umockdev_bed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        board_emulator::board_options options;
        options.console = board_emulator::console_start::booted;
        options.tick = 20ms;
        options.seed = 7;
        board = std::make_unique<board_emulator::board>(options);
        preload_env = fionbio_preload_env();
    }
    void TearDown() override {
        if (daemon && daemon->running()) daemon->send_signal(SIGTERM);
        daemon.reset();
    }
    std::string put(const std::string& path, const std::string& body) {
        return curl({"-X", "PUT", "--data", body, url("/v1/nodes/" + path)});
    }
    std::unique_ptr<board_emulator::board> board;
    std::string preload_env;
};

TEST_F(EmulatedBoard, HardwareResetWritesTheConfigurationBackToTheRestartedModule) {
    start({}, {preload_env});
    ASSERT_EQ(put("config/gain", "16"), "{}");
    ASSERT_EQ(put("config/tilt", "1.5"), "{}");
    // Disabled through one of the shutdown pin's two parameters; the other
    // follows.
    ASSERT_EQ(put("config/enable", "false"), "{}");
    ASSERT_EQ(curl({url("/v1/nodes/config/pin/shutdown")}), R"({"config/pin/shutdown":true})");
    const unsigned int restarts = board->status().module_restarts;

    EXPECT_EQ(put("command/hwReset", "true"), R"({"command/hwReset":true})");
    EXPECT_EQ(board->status().module_restarts, restarts + 1);
    EXPECT_EQ(curl({url("/v1/nodes/data/gain")}), R"({"data/gain":16.0})");
    EXPECT_EQ(curl({url("/v1/nodes/data/tilt")}), R"({"data/tilt":1.5})");
    EXPECT_EQ(curl({url("/v1/nodes/data/losMode")}), R"({"data/losMode":"N"})");
    EXPECT_EQ(curl({url("/v1/nodes/config/gain")}), R"({"config/gain":16.0})");
    EXPECT_EQ(curl({url("/v1/nodes/data/enable")}), R"({"data/enable":false})") << "enabled again";
    EXPECT_TRUE(board->status().shutdown_pin);
    EXPECT_EQ(daemon->err().find("value forgotten"), std::string::npos) << daemon->err();
    stop_and_expect_status_0();
}

// The readings are sampled: a dark input shows in their series and on the
// metrics page without any client reading them, with a fresh age; a silent
// module has its rounds skipped while its pins still answer at once.
TEST_F(EmulatedBoard, SampledReadingsFollowTheBoardAndASilentModuleIsSkipped) {
    const double interval = 2;
    start({"--sample-interval", "2"}, {preload_env});
    const auto last_sample = [&](const std::string& path) -> std::string {
        const auto doc = get_json("/v1/series?path=" + path);
        if (!doc.IsObject() || !doc["series"].HasMember(path.c_str())) return {};
        const auto& s = doc["series"][path.c_str()];
        if (s.Empty()) return {};
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        s[s.Size() - 1][1].Accept(writer);
        return text.GetString();
    };
    ASSERT_TRUE(eventually([&] { return last_sample("data/pin/alarm/los") == "false"; }, 30s));
    const std::string lit = last_sample("data/photodiode/input/power");
    ASSERT_FALSE(lit.empty());
    EXPECT_EQ(metric("dh_node_value{path=\"data/pin/alarm/los\"}"), 0);

    board->set_input_power(-std::numeric_limits<float>::infinity());
    ASSERT_TRUE(eventually([&] { return last_sample("data/pin/alarm/los") == "true"; }, 30s));
    EXPECT_TRUE(eventually([&] { return last_sample("data/photodiode/input/power") != lit; }, 30s));
    EXPECT_EQ(metric("dh_node_value{path=\"data/pin/alarm/los\"}"), 1);
    const double age = metric("dh_node_sample_age_seconds{path=\"data/pin/alarm/los\"}");
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 2 * interval);

    // Silent: the module's part of a round is skipped, its readings fail
    // (-5) at once, and a pin (a lane of its own) answers as before.
    board->set_module_answers(board_emulator::module_answers::silent);
    const double skipped = metric("dh_sample_rounds_skipped_total");
    ASSERT_TRUE(
        eventually([&] { return metric("dh_sample_rounds_skipped_total") > skipped; }, 120s));
    EXPECT_EQ(curl({"--max-time", "5", url("/v1/nodes/data/pin/alarm/los")}),
              R"({"data/pin/alarm/los":true})");
    EXPECT_TRUE(eventually(
        [&] { return last_sample("data/photodiode/input/power") == R"({"code":-5})"; }, 30s));
    board->set_module_answers(board_emulator::module_answers::normal);
    stop_and_expect_status_0();
}
#endif

}  // namespace
