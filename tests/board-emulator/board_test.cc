// The board and its control commands in this process, with the devices
// reached the way the daemons reach them: ioctls on the real paths.
#include "board-emulator/board.hh"
#include "board-emulator/control.hh"
#include "board-emulator/control_socket.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using board_emulator::board;
using board_emulator::run_command;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string status_of(board& b) {
    return run_command(b, "status").answer;
}

// The value of `key` in a status answer.
std::string field(const std::string& status, const std::string& key) {
    const auto at = status.find(" " + key + "=");
    if (at == std::string::npos) return "<missing " + key + ">";
    const auto begin = at + key.size() + 2;
    return status.substr(begin, status.find(' ', begin) - begin);
}

board_emulator::board_options quiet_options() {
    board_emulator::board_options options;
    options.seed = 7;
    return options;
}

// A pin read on /dev/LUMO_gpio as the amplifier daemon's driver does it;
// the level, or -errno.
int read_module_pin(std::uint16_t address) {
    const int fd = ::open("/dev/LUMO_gpio", O_RDONLY);
    if (fd < 0) return -errno;
    std::uint8_t record[4] = {static_cast<std::uint8_t>(address),
                              static_cast<std::uint8_t>(address >> 8), 0, 0};
    const int r = ::ioctl(fd, 0x80046301UL, record);
    const int result = r < 0 ? -errno : record[2];
    ::close(fd);
    return result;
}

TEST(Board, CommandsAnswerOneLineAndChangeTheBoard) {
    board b(quiet_options());
    const struct {
        const char* line;
        const char* answer;
        const char* key;    // status field to check afterwards, or nullptr
        const char* value;  // its expected value
    } cases[] = {
        {"", "", nullptr, nullptr},
        {"   # a comment", "", nullptr, nullptr},
        {"input-power -12.5", "ok", "input_power", "-12.50"},
        {"input-power  dark ", "ok", "input_power", "dark"},
        {"alarm raise PSA ILD", "ok", "alarms", "ILD,PSA"},
        {"alarm clear PSA", "ok", "alarms", "ILD"},
        {"alarm clear all", "ok", "alarms", "-"},
        {"module garbage", "ok", "module", "garbage"},
        {"module normal", "ok", "module", "normal"},
        {"ioctl-fail reset EBUSY", "ok", "reset_ioctl_error", "16"},
        {"ioctl-fail lumo", "ok", "lumo_ioctl_error", "5"},
        {"ioctl-ok lumo", "ok", "lumo_ioctl_error", "0"},
        {"temperature 41", "ok", "case_temperature", "41.00"},
        {"bogus 1", "error: unknown command 'bogus' (try help)", nullptr, nullptr},
        {"input-power", "error: usage: input-power DBM|dark", nullptr, nullptr},
        {"input-power 3dBm", "error: not a number of dBm: 3dBm", "input_power", "dark"},
        {"input-power nan", "error: not a number of dBm: nan", "input_power", "dark"},
        {"temperature 1e99", "error: not a temperature: 1e99", "case_temperature", "41.00"},
        {"alarm raise", "error: usage: alarm raise WORD... | alarm clear WORD...|all", nullptr,
         nullptr},
        {"module loud", "error: usage: module normal|silent|garbage|errors", "module", "normal"},
        {"ioctl-fail gpio", "error: usage: ioctl-fail lumo|reset [ERRNO]", nullptr, nullptr},
        {"ioctl-fail lumo 0", "error: not an errno value: 0", "lumo_ioctl_error", "0"},
        {"ioctl-fail lumo EWHAT", "error: not an errno value: EWHAT", "lumo_ioctl_error", "0"},
        {"console off", "error: usage: console prompt|restart", nullptr, nullptr},
        {"quit now", "error: usage: quit", nullptr, nullptr},
        {"restart kesta", "error: usage: restart lumo|reset", nullptr, nullptr},
        {"alarm raise <b>", "error: an alarm word cannot hold '>', the module's prompt: <b>",
         "alarms", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = run_command(b, c.line);
        EXPECT_EQ(result.answer, c.answer);
        EXPECT_FALSE(result.quit);
        if (c.key != nullptr) {
            EXPECT_EQ(field(status_of(b), c.key), c.value);
        }
    }
    // The program restarts the daemon and answers; the board only names it.
    const auto restart = run_command(b, "restart reset");
    EXPECT_EQ(restart.answer, "");
    EXPECT_EQ(restart.restart, board_emulator::daemon_kind::reset);
    const auto quit = run_command(b, "quit");
    EXPECT_EQ(quit.answer, "ok quitting");
    EXPECT_TRUE(quit.quit);
}

TEST(Board, PinsFollowTheInputPowerAndTheAlarmsAndIoctlsFailOnRequest) {
    board b(quiet_options());  // LOS threshold of the module: -30 dBm
    const struct {
        const char* command;
        std::uint16_t pin;
        int level;  // or -errno
    } cases[] = {
        {"input-power -29.5", 3, 0},
        {"input-power -30.5", 3, 1},
        {"input-power -10", 3, 0},
        {"input-power dark", 3, 1},
        {"alarm raise ILD", 2, 1},
        {"alarm clear ILD", 2, 0},
        {"ioctl-fail lumo EBUSY", 3, -EBUSY},
        {"ioctl-ok lumo", 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(run_command(b, c.command).answer, "ok");
        EXPECT_EQ(read_module_pin(c.pin), c.level);
    }
}

TEST(Board, ResetPulseOnTheModulePinRestartsTheModule) {
    board b(quiet_options());
    const int fd = ::open("/dev/LUMO_gpio", O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto set_reset_pin = [fd](std::uint8_t level) {
        std::uint8_t record[4] = {1, 0, level, 0};
        return ::ioctl(fd, 0x40046302UL, record);
    };
    ASSERT_EQ(set_reset_pin(1), 0);
    EXPECT_TRUE(eventually([&] { return field(status_of(b), "reset_pin") == "1"; }));
    EXPECT_EQ(field(status_of(b), "module_restarts"), "0");  // held, not restarted yet
    ASSERT_EQ(set_reset_pin(0), 0);
    EXPECT_TRUE(eventually([&] { return field(status_of(b), "module_restarts") == "1"; }));
    ::close(fd);
    EXPECT_EQ(b.take_events(),
              std::vector<std::string>{
                  "reset pulse: the amplifier module restarted with its power-on settings"});
}

// The lines the emulator prints: a reset of the system-on-chip, and what the
// reset daemon's console watcher sends (written here as it writes them).
TEST(Board, ResetsAndTheConsoleWatcherAreReportedOnce) {
    board b(quiet_options());  // the console waits at its prompt
    const int console = ::open("/dev/ttymxc3", O_RDWR | O_NOCTTY);
    ASSERT_GE(console, 0);
    ASSERT_EQ(::write(console, "\x03", 1), 1);
    ASSERT_EQ(::write(console, "boot\n", 5), 5);
    ::close(console);
    std::vector<std::string> events;
    EXPECT_TRUE(eventually([&] {
        for (auto& e : b.take_events()) events.push_back(std::move(e));
        return events.size() >= 2;
    }));
    EXPECT_EQ(events, (std::vector<std::string>{"console watcher sent Ctrl-C",
                                                "console watcher sent 'boot'"}));

    const int reset = ::open("/dev/cn9130-reset", O_RDONLY);
    ASSERT_GE(reset, 0);
    std::uint32_t record[2] = {0, 0};
    ASSERT_EQ(::ioctl(reset, 0x40086301UL, record), 0);
    ::close(reset);
    events.clear();
    EXPECT_TRUE(eventually([&] {
        for (auto& e : b.take_events()) events.push_back(std::move(e));
        return !events.empty();
    }));
    EXPECT_EQ(events, std::vector<std::string>{
                          "reset of the system-on-chip: the console's boot loader restarted"});
}

TEST(Board, TemperatureDriftsSlowlyAroundItsSetPoint) {
    auto options = quiet_options();
    options.drift_period = 1ms;
    options.tick = 1ms;
    board b(options);
    ASSERT_EQ(run_command(b, "temperature 40").answer, "ok");
    std::set<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        const std::string t = field(status_of(b), "case_temperature");
        seen.insert(t);
        EXPECT_NEAR(std::strtod(t.c_str(), nullptr), 40.0, 1.0) << t;
        return seen.size() >= 20;
    }));
}

// --- the control socket -------------------------------------------------

class ControlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/board-ctl-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        path = dir + "/run/control";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // One connection: sends `text`, reads until `lines` line feeds arrived.
    std::string exchange(const std::string& text, int lines) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "<no connection>";
        }
        // Several small writes: lines may arrive in pieces.
        for (std::size_t at = 0; at < text.size(); at += 3)
            (void)!::write(fd, text.data() + at, std::min<std::size_t>(3, text.size() - at));
        std::string reply;
        char buffer[256];
        while (std::count(reply.begin(), reply.end(), '\n') < lines) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return reply;
    }

    // Serves the socket on a thread until `stop`.
    void serve(board_emulator::control_socket& socket, const std::atomic<bool>& stop) {
        while (!stop) {
            auto fds = socket.poll_fds();
            if (::poll(fds.data(), fds.size(), 10) > 0)
                socket.handle(fds, [](const std::string& line, bool&, std::uint64_t) {
                    return std::optional<std::string>(line.empty() ? std::string() : "ok " + line);
                });
        }
    }

    std::string dir;
    std::string path;
};

TEST_F(ControlSocket, AnswersEachLineAndRemovesWhatItCreated) {
    {
        board_emulator::control_socket socket(path);
        std::atomic<bool> stop{false};
        std::thread server([&] { serve(socket, stop); });
        EXPECT_EQ(exchange("status\r\n\nalarm raise PSA\n", 2), "ok status\nok alarm raise PSA\n");
        // A live socket is not taken over.
        try {
            board_emulator::control_socket second(path);
            ADD_FAILURE() << "a second socket on a live path";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "another board emulator answers on " + path);
        }
        stop = true;
        server.join();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir + "/run"));
}

// An answer that comes later (a daemon's restart) holds back the client's
// next lines, so that answers keep the order of the commands; other clients
// are answered meanwhile.
TEST_F(ControlSocket, ALaterAnswerKeepsTheOrderOfTheClientsAnswers) {
    board_emulator::control_socket socket(path);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> later{0};
    std::atomic<bool> answer_now{false};
    std::thread server([&] {
        while (!stop) {
            auto fds = socket.poll_fds();
            ::poll(fds.data(), fds.size(), 10);
            socket.handle(fds, [&](const std::string& line, bool&, std::uint64_t client) {
                if (line != "slow") return std::optional<std::string>("ok " + line);
                later = client;
                return std::optional<std::string>();
            });
            if (answer_now.exchange(false)) socket.reply(later, "ok slow done");
        }
    });
    std::string first;
    std::thread slow_client([&] { first = exchange("slow\nstatus\n", 2); });
    ASSERT_TRUE(eventually([&] { return later != 0; }));
    EXPECT_EQ(exchange("help\n", 1), "ok help\n");
    answer_now = true;
    slow_client.join();
    EXPECT_EQ(first, "ok slow done\nok status\n");
    stop = true;
    server.join();
}

TEST_F(ControlSocket, ReplacesAStaleSocketButNoOtherFile) {
    std::filesystem::create_directory(dir + "/run");
    {
        // A socket file nobody listens on any more.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    { board_emulator::control_socket socket(path); }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(dir + "/run"));  // not created by it: stays

    std::ofstream(path) << "keep me";
    EXPECT_THROW(board_emulator::control_socket socket(path), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
