// board_emulator end to end: both daemons on the emulated board, reached over
// HTTP with curl, the board driven through the control socket.
//
// The tests of the BoardEmulator suite share one board per process (CTest
// runs each in its own process, so each then starts one). A test leaves the
// board as it found it.
#include "tests/support/child_process.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::free_port;
using test_support::run_program;

const std::string program = BOARD_EMULATOR_BIN;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct http_answer {
    int status = 0;  // 0: no answer
    std::string body;
};

http_answer http(unsigned int port, const std::string& method, const std::string& target,
                 const std::string& body = "", int max_seconds = 30) {
    std::vector<std::string> args{
        "/usr/bin/curl", "-s", "--max-time",    std::to_string(max_seconds), "-X",
        method,          "-w", "\n%{http_code}"};
    if (!body.empty()) {
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    const auto done = run_program(args, {}, std::chrono::seconds(max_seconds + 10));
    http_answer answer;
    const auto cut = done.out.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.status = std::atoi(done.out.c_str() + cut + 1);
    answer.body = done.out.substr(0, cut);
    return answer;
}

// The member `key` of a JSON object text, as a number; NaN when absent.
double number_in(const std::string& json, const std::string& key) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(key.c_str()) ||
        !doc[key.c_str()].IsNumber())
        return std::nan("");
    return doc[key.c_str()].GetDouble();
}

std::string string_in(const std::string& json, const std::string& key) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(key.c_str()) ||
        !doc[key.c_str()].IsString())
        return "<no " + key + " in " + json + ">";
    return doc[key.c_str()].GetString();
}

// {"error": {"code", "message"}} of an error answer.
std::pair<int, std::string> error_in(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("error"))
        return {0, "<no error in " + json + ">"};
    const auto& e = doc["error"];
    return {e["code"].GetInt(), e["message"].GetString()};
}

// The emulator as a child process, in a folder of its own (control socket,
// the daemons' sockets).
class running_board {
  public:
    explicit running_board(const std::vector<std::string>& extra = {}) {
        char templ[] = "/tmp/board-emu-XXXXXX";
        if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
        dir = templ;
        control_path = dir + "/run/control";
        lumo_port = free_port();
        do kesta_port = free_port();
        while (kesta_port == lumo_port);
        std::vector<std::string> args{program,
                                      "--lumo-port",
                                      std::to_string(lumo_port),
                                      "--kesta-port",
                                      std::to_string(kesta_port),
                                      "--control-socket",
                                      control_path,
                                      "--stop-timeout",
                                      "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<child_process>(
            args, std::vector<std::string>{"DEVICE_HANDLERS_DIR=" + dir + "/handlers"});
        const auto serving = [](unsigned int port) {
            return http(port, "GET", "/v1/health", "", 5).status == 200;
        };
        // Ready once both daemons answer and the emulator has said so.
        const auto announced = [this] {
            const std::string err = process->err();
            return err.find("amplifier daemon serving on") != std::string::npos &&
                   err.find("reset daemon serving on") != std::string::npos;
        };
        ready = eventually(
            [&] {
                return !process->running() ||
                       (serving(lumo_port) && serving(kesta_port) && announced());
            },
            60s);
        ready = ready && process->running();
    }

    ~running_board() {
        if (process->running()) {
            process->send_signal(SIGTERM);
            process->wait_for_exit(60s);
        }
        process.reset();
        std::filesystem::remove_all(dir);
    }

    // One command on the control socket; its answer line without the line
    // feed.
    std::string control(const std::string& line) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, control_path.c_str());
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string out = line + "\n";
            (void)!::write(fd, out.data(), out.size());
            char buffer[512];
            while (reply.find('\n') == std::string::npos) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }

    // A field of the board's status line.
    std::string status(const std::string& key) const {
        const std::string s = control("status");
        const auto at = s.find(" " + key + "=");
        if (at == std::string::npos) return "<no " + key + " in " + s + ">";
        const auto begin = at + key.size() + 2;
        return s.substr(begin, s.find(' ', begin) - begin);
    }

    http_answer lumo(const std::string& method, const std::string& path,
                     const std::string& body = "", int max_seconds = 30) const {
        return http(lumo_port, method, "/v1/nodes/" + path, body, max_seconds);
    }
    http_answer kesta(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
        return http(kesta_port, method, "/v1/nodes/" + path, body);
    }
    double lumo_number(const std::string& path) const {
        return number_in(lumo("GET", path).body, path);
    }

    std::string url(unsigned int port, const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    std::string dir;
    std::string control_path;
    unsigned int lumo_port = 0;
    unsigned int kesta_port = 0;
    std::unique_ptr<child_process> process;
    bool ready = false;
};

class BoardEmulator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { board = std::make_unique<running_board>(); }
    static void TearDownTestSuite() { board.reset(); }

    void SetUp() override { ASSERT_TRUE(board->ready) << board->process->err(); }

    // An SSE subscriber of `paths` (curl -N); its output grows as events come.
    std::unique_ptr<child_process> subscribe(const std::string& path) const {
        return std::make_unique<child_process>(std::vector<std::string>{
            "/usr/bin/curl", "-s", "-N", board->url(board->lumo_port, "/v1/events?path=" + path)});
    }

    static std::unique_ptr<running_board> board;
};

std::unique_ptr<running_board> BoardEmulator::board;

const std::string los = "alarms/lossOfSignal/severity";
const std::string lop = "alarms/lossOfPower/severity";

TEST_F(BoardEmulator, LossOfInputPowerRaisesLosForASubscriberAndRestoringClearsIt) {
    const auto watcher = subscribe(los);
    ASSERT_TRUE(
        eventually([&] { return watcher->out().find(R"("value":0)") != std::string::npos; }, 10s))
        << watcher->out();

    ASSERT_EQ(board->control("input-power dark"), "ok");
    const auto dark = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return board->lumo_number(los) == 1; }, 20s));
    std::cout << "LOS severity raised "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - dark)
                     .count()
              << " ms after the light went out\n";
    EXPECT_EQ(board->lumo_number(lop), 1);
    EXPECT_EQ(board->lumo("GET", "data/pin/alarm/los").body, R"({"data/pin/alarm/los":true})");
    EXPECT_EQ(string_in(board->lumo("GET", "data/allAlarms").body, "data/allAlarms"), "LOS LOP");
    EXPECT_TRUE(
        eventually([&] { return watcher->out().find(R"("value":1)") != std::string::npos; }, 10s))
        << watcher->out();

    ASSERT_EQ(board->control("input-power -10"), "ok");
    ASSERT_TRUE(eventually([&] { return board->lumo_number(los) == 0; }, 20s));
    EXPECT_EQ(board->lumo_number(lop), 0);
    EXPECT_TRUE(eventually(
        [&] {
            const std::string out = watcher->out();
            const auto raised = out.find(R"("value":1)");
            return raised != std::string::npos &&
                   out.find(R"("value":0)", raised) != std::string::npos;
        },
        10s))
        << watcher->out();
}

TEST_F(BoardEmulator, LosAlarmSwitchedOffHoldsLosAndLopAtZero) {
    ASSERT_EQ(board->lumo("PUT", "config/losAlarm", "false").status, 200);
    // With the switch off, LOS and LOP stay 0 while the module reports them,
    // and no update publishes the report's 1 on the way (a raise and a
    // clear in every update).
    const auto lop_watcher = subscribe(lop);
    const auto los_watcher = subscribe(los);
    ASSERT_EQ(board->control("input-power dark"), "ok");
    ASSERT_TRUE(eventually(
        [&] {
            return string_in(board->lumo("GET", "data/allAlarms").body, "data/allAlarms") ==
                   "LOS LOP";
        },
        20s));
    // Another word of the report, raised and cleared, shows that updates ran
    // with LOS and LOP in it.
    const std::string coil = "alarms/coilTemperature/severity";
    ASSERT_EQ(board->control("alarm raise CT"), "ok");
    EXPECT_TRUE(eventually([&] { return board->lumo_number(coil) == 1; }, 20s));
    ASSERT_EQ(board->control("alarm clear CT"), "ok");
    EXPECT_TRUE(eventually([&] { return board->lumo_number(coil) == 0; }, 20s));
    EXPECT_EQ(lop_watcher->out().find(R"("value":1)"), std::string::npos) << lop_watcher->out();
    EXPECT_EQ(los_watcher->out().find(R"("value":1)"), std::string::npos) << los_watcher->out();
    EXPECT_EQ(board->lumo_number(los), 0);
    EXPECT_EQ(board->lumo_number(lop), 0);

    // Switched on again, the same light raises both.
    ASSERT_EQ(board->lumo("PUT", "config/losAlarm", "true").status, 200);
    EXPECT_TRUE(eventually([&] { return board->lumo_number(los) == 1; }, 20s));
    EXPECT_EQ(board->lumo_number(lop), 1);

    ASSERT_EQ(board->control("input-power -10"), "ok");
    EXPECT_TRUE(eventually([&] { return board->lumo_number(los) == 0; }, 20s));
}

TEST_F(BoardEmulator, WritingConfigGainChangesWhatTheModuleReports) {
    const auto put = board->lumo("PUT", "config/gain", "20.5");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(board->lumo_number("data/gain"), 20.5);
    EXPECT_NEAR(board->lumo_number("data/actualGain"), 20.5, 0.011);
    EXPECT_NEAR(board->lumo_number("data/txPower") - board->lumo_number("data/rxPower"), 20.5, 0.2);

    // Outside the board's range (14 to 23 dB): refused, the module unchanged.
    const auto refused = board->lumo("PUT", "config/gain", "23.5");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_in(refused.body),
              std::make_pair(-22, std::string("Input parameter <gain> is not within range (14.0 "
                                              "to 23.0 [dB]).")));
    EXPECT_EQ(board->lumo_number("data/gain"), 20.5);

    ASSERT_EQ(board->lumo("PUT", "config/gain", "18").status, 200);
    EXPECT_EQ(board->lumo_number("data/gain"), 18);
}

TEST_F(BoardEmulator, HardwareResetRestartsTheModuleWithItsPowerOnSettings) {
    ASSERT_EQ(board->lumo("PUT", "config/tilt", "1.5").status, 200);
    ASSERT_EQ(board->lumo_number("data/tilt"), 1.5);
    const std::string restarts = board->status("module_restarts");

    const auto reset = board->lumo("PUT", "command/hwReset", "true");
    EXPECT_EQ(reset.body, R"({"command/hwReset":true})");
    EXPECT_TRUE(eventually([&] { return board->status("module_restarts") != restarts; }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            return board->process->err().find(
                       "board_emulator: reset pulse: the amplifier module "
                       "restarted") != std::string::npos;
        },
        10s));
    // The daemon wrote its configuration back before answering.
    EXPECT_EQ(board->lumo_number("data/tilt"), 1.5);
    EXPECT_EQ(board->status("reset_pin"), "0");
}

TEST_F(BoardEmulator, ShutdownPinDisablesTheOutput) {
    ASSERT_EQ(board->lumo("PUT", "config/enable", "false").status, 200);
    EXPECT_EQ(board->status("shutdown_pin"), "1");
    EXPECT_TRUE(eventually(
        [&] {
            return string_in(board->lumo("GET", "data/moduleStatus").body, "data/moduleStatus") ==
                   "disabled";
        },
        10s));
    EXPECT_EQ(board->lumo_number("data/txPower"), -99);
    EXPECT_TRUE(eventually([&] { return board->lumo_number(lop) == 1; }, 20s));
    EXPECT_EQ(board->lumo_number(los), 0);

    ASSERT_EQ(board->lumo("PUT", "config/enable", "true").status, 200);
    EXPECT_TRUE(eventually(
        [&] {
            return string_in(board->lumo("GET", "data/moduleStatus").body, "data/moduleStatus") ==
                   "ok";
        },
        10s));
    EXPECT_GT(board->lumo_number("data/txPower"), 0);
    EXPECT_TRUE(eventually([&] { return board->lumo_number(lop) == 0; }, 20s));
}

TEST_F(BoardEmulator, FaultyAnswersAndFailingIoctlsReachClientsAsErrors) {
    const struct {
        const char* fault;
        const char* clear;
        bool on_lumo;
        const char* path;
        int status;
        int code;
        const char* message;
    } cases[] = {
        {"module errors", "module normal", true, "data/gain", 503, -5, "get_gain: response 'ERR'"},
        {"module garbage", "module normal", true, "data/tilt", 503, -5,
         "get_tilt: response '\x01\x02#"},
        // A device file's error is its negated errno, under the status rule
        // of every code: -5 is 503 whether a line or a pin failed.
        {"ioctl-fail lumo EBUSY", "ioctl-ok lumo", true, "data/pin/alarm/los", 500, -16,
         "System error (Failed to read pin value: Device or resource busy)"},
        {"ioctl-fail reset", "ioctl-ok reset", false, "data/reset", 503, -5,
         "System error (Failed to read pin value: Input/output error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(board->control(c.fault), "ok");
        const auto failed = c.on_lumo ? board->lumo("GET", c.path) : board->kesta("GET", c.path);
        EXPECT_EQ(failed.status, c.status) << failed.body;
        const auto [code, message] = error_in(failed.body);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;

        ASSERT_EQ(board->control(c.clear), "ok");
        const auto again = c.on_lumo ? board->lumo("GET", c.path) : board->kesta("GET", c.path);
        EXPECT_EQ(again.status, 200) << again.body;
    }
}

// The slow one: a silent module costs the driver its whole wait (5 s per
// byte, 5 pushes) for every exchange that is under way.
TEST_F(BoardEmulator, SilentModuleFailsReadsWith5WhileTheDaemonKeepsServing) {
    ASSERT_EQ(board->control("module silent"), "ok");
    auto read = std::make_unique<child_process>(
        std::vector<std::string>{"/usr/bin/curl", "-s", "--max-time", "300", "-w", "\n%{http_code}",
                                 board->url(board->lumo_port, "/v1/nodes/data/gain")});

    // Meanwhile the daemon answers what does not need the module.
    EXPECT_EQ(board->lumo("GET", los).body, R"({")" + los + R"(":0})");
    EXPECT_EQ(http(board->lumo_port, "GET", "/v1/health").status, 200);

    ASSERT_TRUE(read->wait_for_exit(300s).has_value());
    read->finish_output();
    const std::string out = read->out();
    ASSERT_NE(out.rfind('\n'), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "503");
    const auto [code, message] = error_in(out.substr(0, out.rfind('\n')));
    EXPECT_EQ(code, -5);
    // The read gives up itself, or it waited behind an exchange of the alarm
    // task (which polls every second) and fails when that one gives up.
    EXPECT_TRUE(message.rfind("uartRead ", 0) == 0 ||
                message == "serial line not answering: the exchange before this one gave up")
        << message;

    ASSERT_EQ(board->control("module normal"), "ok");
    EXPECT_TRUE(
        eventually([&] { return board->lumo("GET", "data/gain", "", 120).status == 200; }, 300s));
    EXPECT_EQ(board->lumo_number("data/gain"), 18);
}

TEST_F(BoardEmulator, ResetCommandRestartsTheBootLoader) {
    ASSERT_EQ(board->control("console prompt"), "ok");
    ASSERT_EQ(board->status("console"), "prompt");
    const int restarts = std::stoi(board->status("console_restarts"));

    const auto reset = board->kesta("PUT", "command/reset", "true");
    EXPECT_EQ(reset.body, R"({"command/reset":true})");
    // It restarts, counts down and boots by itself.
    EXPECT_TRUE(eventually(
        [&] { return std::stoi(board->status("console_restarts")) == restarts + 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return board->status("console") == "booted"; }, 20s));
    EXPECT_NE(
        board->process->err().find(
            "board_emulator: reset of the system-on-chip: the console's boot loader restarted"),
        std::string::npos);

    // A false request resets nothing.
    EXPECT_EQ(board->kesta("PUT", "command/reset", "false").body, R"({"command/reset":false})");
    EXPECT_EQ(std::stoi(board->status("console_restarts")), restarts + 1);
}

// --- the program's own life ------------------------------------------------

TEST(BoardEmulatorProgram, QuitAndSignalsStopBothDaemonsAndRemoveWhatItCreated) {
    const struct {
        const char* how;
        int signal;  // 0: the quit command
    } cases[] = {{"quit", 0}, {"SIGTERM", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        running_board b;
        ASSERT_TRUE(b.ready) << b.process->err();
        if (c.signal == 0)
            EXPECT_EQ(b.control("quit"), "ok quitting");
        else
            b.process->send_signal(c.signal);
        const auto status = b.process->wait_for_exit(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << b.process->err();
        b.process->finish_output();
        const std::string err = b.process->err();
        EXPECT_NE(err.find("amplifier daemon serving on 127.0.0.1:" + std::to_string(b.lumo_port)),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("reset daemon serving on 127.0.0.1:" + std::to_string(b.kesta_port)),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("lumo_device_handler ended (exit status 0)"), std::string::npos) << err;
        EXPECT_NE(err.find("kesta_device_handler ended"), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(b.control_path));
        EXPECT_FALSE(std::filesystem::exists(b.dir + "/run"));
        EXPECT_FALSE(std::filesystem::exists(b.dir + "/handlers/lumo"));
        EXPECT_FALSE(std::filesystem::exists(b.dir + "/handlers/reset"));
    }
}

// A deliberate restart: the daemon comes back with the same command line (the
// extra argument included) and a new run, and the board goes on.
TEST(BoardEmulatorProgram, RestartStartsTheDaemonAgainWithANewRun) {
    running_board b({"--lumo-arg=--sample-interval=0.5"});
    ASSERT_TRUE(b.ready) << b.process->err();
    for (const auto& [name, port] : {std::pair{"lumo_device_handler", b.lumo_port},
                                     std::pair{"kesta_device_handler", b.kesta_port}})
        EXPECT_NE(b.process->err().find("board_emulator: console of " + std::string(name) +
                                        ": http://127.0.0.1:" + std::to_string(port) + "/\n"),
                  std::string::npos)
            << b.process->err();
    const auto health = [&] { return http(b.lumo_port, "GET", "/v1/health", "", 5); };
    const auto series_interval = [&] {
        return number_in(http(b.lumo_port, "GET", "/v1/series?path=data/gain").body, "interval");
    };
    const std::string run = string_in(health().body, "run");
    ASSERT_EQ(series_interval(), 0.5);

    EXPECT_EQ(b.control("restart kesta"), "error: usage: restart lumo|reset");
    EXPECT_EQ(b.control("restart lumo"), "ok");
    std::string again;
    EXPECT_TRUE(eventually(
        [&] {
            const auto h = health();
            again = h.status == 200 ? string_in(h.body, "run") : "";
            return !again.empty();
        },
        30s));
    EXPECT_NE(again, run);
    EXPECT_EQ(series_interval(), 0.5);
    EXPECT_EQ(b.lumo("GET", "config/gain").body, R"({"config/gain":18.0})");
    EXPECT_TRUE(b.process->running());
    EXPECT_EQ(b.control("status").rfind("ok ", 0), 0u);
    const std::string err = b.process->err();
    EXPECT_NE(err.find("lumo_device_handler ended (exit status 0); starting it again"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("ended by itself"), std::string::npos) << err;
}

// Something else accepting on the amplifier daemon's port is not taken for
// the daemon: the daemon cannot bind, ends, and the board stops.
TEST(BoardEmulatorProgram, APortHeldByAnotherProgramIsNotReportedAsServing) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(other, 16), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const unsigned int taken = ntohs(addr.sin_port);

    char templ[] = "/tmp/board-emu-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    child_process emulator(
        {program, "--lumo-port", std::to_string(taken), "--kesta-port", std::to_string(free_port()),
         "--control-socket", dir + "/control", "--stop-timeout", "2"},
        {"DEVICE_HANDLERS_DIR=" + dir + "/handlers"});
    const auto status = emulator.wait_for_exit(120s);
    ::close(other);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    emulator.finish_output();
    const std::string err = emulator.err();
    EXPECT_EQ(err.find("amplifier daemon serving"), std::string::npos) << err;
    EXPECT_NE(err.find("lumo_device_handler ended by itself"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

TEST(BoardEmulatorProgram, BadCommandLinesAreRefusedBeforeAnythingStarts) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{"--console-state", "halted"},
         2,
         "board_emulator: --console-state must be prompt or booted, not 'halted'"},
        {{"--lumo-port", "x"}, 2, "board_emulator: the argument ('x') for option '--lumo-port'"},
        {{"--bogus"}, 2, "board_emulator: unrecognised option '--bogus'"},
        {{"--lumo-bin", "/nonexistent/lumo_device_handler"},
         1,
         "board_emulator: cannot run /nonexistent/lumo_device_handler: No such file or "
         "directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{program, "--control-socket",
                                      "/tmp/board-emu-bad-" + std::to_string(::getpid())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const auto done = run_program(args, {}, 60s);
        ASSERT_TRUE(done.status.has_value());
        EXPECT_EQ(*done.status, c.status);
        EXPECT_EQ(done.err.rfind(c.text, 0), 0u) << done.err;
    }
}

}  // namespace
