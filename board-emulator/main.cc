// board_emulator: both device-handler daemons, unmodified, on an emulated
// board under umockdev, with a control interface on standard input and on a
// Unix socket.
#include "board-emulator/board.hh"
#include "board-emulator/control.hh"
#include "board-emulator/control_socket.hh"
#include "board-emulator/daemon_process.hh"
#include "common/unique_fd.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <boost/program_options.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace po = boost::program_options;
using namespace std::chrono_literals;

namespace {

constexpr const char* reexec_marker = "BOARD_EMULATOR_UNDER_UMOCKDEV";

struct settings {
    unsigned int lumo_port = 9500;
    unsigned int kesta_port = 9501;
    board_emulator::console_start console = board_emulator::console_start::prompt;
    std::string control_path;
    std::string lumo_bin;
    std::string kesta_bin;
    std::string preload;
    unsigned int stop_timeout_s = 90;
    // Passed to the daemons after the emulator's own -p PORT.
    std::vector<std::string> lumo_args;
    std::vector<std::string> kesta_args;
};

void note(const std::string& text) {
    std::cerr << "board_emulator: " << text << std::endl;
}

std::string errno_text() {
    return std::generic_category().message(errno);
}

// Runs this program again under umockdev-wrapper, with the same arguments.
// Returns only when that fails.
int reexec_under_umockdev(int argc, char** argv) {
    // Read and set before any thread starts; nothing else changes the
    // environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (std::getenv(reexec_marker) != nullptr) {
        note("umockdev's preload library is not active even under umockdev-wrapper");
        return 1;
    }
    if (::setenv(reexec_marker, "1", 1) != 0) {  // NOLINT(concurrency-mt-unsafe): see above
        note("cannot set " + std::string(reexec_marker) + ": " + errno_text());
        return 1;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        note(std::string("cannot find this program: ") + errno_text());
        return 1;
    }
    self[n] = '\0';
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    note(std::string("cannot run umockdev-wrapper (is umockdev installed?): ") + errno_text());
    return 1;
}

// Client side of the control socket: one command, one answer.
int send_command(const std::string& path, const std::string& command) {
    // Blank lines and comments get no answer: nothing to send.
    const auto first = command.find_first_not_of(" \t");
    if (first == std::string::npos || command[first] == '#') return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        note("control socket path too long: " + path);
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const dh::unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        note("no board emulator at " + path + ": " + errno_text());
        return 2;
    }
    const std::string line = command + "\n";
    std::string reply;
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buffer[1024];
        while (reply.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (reply.empty()) {
        note("the board emulator closed the connection without answering");
        return 2;
    }
    std::cout << reply << std::flush;
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// The handler name a daemon on 127.0.0.1:port gives in /v1/health; nothing
// when nothing answers there with a health answer within `timeout`.
std::optional<std::string> health_handler(unsigned int port, std::chrono::milliseconds timeout) {
    const dh::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::nullopt;
    const int fd = socket.get();
    const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                     static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::nullopt;
    const std::string request =
        "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return std::nullopt;
    // The answer is small; read it to the end (the daemon closes).
    std::string answer;
    char buffer[1024];
    while (answer.size() < std::size_t{16} * 1024) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return std::nullopt;
    rapidjson::Document doc;
    doc.Parse(answer.c_str() + body + 4);
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("status") ||
        !doc["status"].IsString() || std::string(doc["status"].GetString()) != "up" ||
        !doc.HasMember("handler") || !doc["handler"].IsString())
        return std::nullopt;
    return std::string(doc["handler"].GetString());
}

// Owns the signalfd through which SIGINT, SIGTERM and SIGCHLD arrive.
class signal_source {
  public:
    signal_source() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGCHLD);
        fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd_) throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    int fd() const { return fd_.get(); }
    // True when SIGINT or SIGTERM was among the signals read.
    bool take_stop_request() {
        bool stop = false;
        signalfd_siginfo info{};
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) stop = true;
        return stop;
    }

  private:
    dh::unique_fd fd_;
};

// Reads standard input line by line without blocking the event loop.
class stdin_lines {
  public:
    bool open() const { return open_; }
    // Reads what is there; returns the complete lines.
    std::vector<std::string> read() {
        std::vector<std::string> lines;
        char buffer[1024];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return lines;
        if (n <= 0) {
            // End of input (e.g. started from a script): keep running, the
            // control socket and signals still work.
            open_ = false;
            if (!pending_.empty()) lines.push_back(std::move(pending_));
            return lines;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines;
    }

  private:
    bool open_ = true;
    std::string pending_;
};

// Who waits for the answer of a restart: standard input or a client of the
// control socket.
struct asker {
    bool on_stdin = false;
    std::uint64_t client = 0;
};

// One of the daemons the board runs, with what it takes to start it again.
struct daemon_slot {
    board_emulator::daemon_kind kind;
    const char* what;     // "amplifier daemon"
    const char* handler;  // its name in /v1/health
    unsigned int port;
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::unique_ptr<board_emulator::daemon_process> process;
    bool ready = false;       // said that it serves
    bool told_other = false;  // said once that something else answers at its port
    // A restart under way: the process has had SIGTERM and gets SIGKILL at
    // kill_at; the new one starts once it has ended.
    bool restarting = false;
    bool killed = false;
    std::chrono::steady_clock::time_point kill_at;
    std::vector<asker> askers;
};

// SIGTERM to both daemons, then waits for them up to the stop time-out; a
// second SIGINT or SIGTERM, or the time-out, kills what still runs.
void stop_daemons(std::vector<daemon_slot>& slots, signal_source& signals,
                  std::chrono::seconds timeout) {
    for (auto& d : slots) d.process->send_signal(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    bool told = false;
    for (;;) {
        bool all_ended = true;
        for (auto& d : slots) all_ended = d.process->check_ended().has_value() && all_ended;
        if (all_ended) return;
        if (!told && std::chrono::steady_clock::now() > start + 2s) {
            for (auto& d : slots) {
                if (d.process->ended()) continue;
                note("waiting for " + d.name + " to end" +
                     (d.kind == board_emulator::daemon_kind::reset
                          ? " (its boot console watcher ends about 65 s after its start)"
                          : "") +
                     "; interrupt again to kill it");
            }
            told = true;
        }
        const bool forced = std::chrono::steady_clock::now() >= deadline;
        pollfd p{signals.fd(), POLLIN, 0};
        const bool interrupted = !forced && ::poll(&p, 1, 50) > 0 && signals.take_stop_request();
        if (forced || interrupted) {
            for (auto& d : slots) {
                if (d.process->ended()) continue;
                note("killing " + d.name + (forced ? " (still running at the stop time-out)" : ""));
                d.process->send_signal(SIGKILL);
                d.process->wait_for_end(10s);
            }
            return;
        }
    }
}

int serve(const settings& s) {
    // Checked before anything starts, so that a wrong path leaves nothing
    // half started.
    for (const auto& [path, mode] :
         {std::pair{s.lumo_bin, X_OK}, std::pair{s.kesta_bin, X_OK}, std::pair{s.preload, R_OK}}) {
        if (::access(path.c_str(), mode) != 0) {
            note("cannot " + std::string(mode == X_OK ? "run " : "read ") + path + ": " +
                 errno_text());
            return 1;
        }
    }
    signal_source signals;
    board_emulator::control_socket control(s.control_path);
    board_emulator::board_options options;
    options.console = s.console;
    board_emulator::board board(options);

    std::string preload = s.preload;
    // Nothing in this program changes its environment once threads run.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
        preload += std::string(":") + existing;
    std::vector<daemon_slot> daemons(2);
    const auto describe = [](daemon_slot& d, board_emulator::daemon_kind kind, const char* what,
                             const char* handler, unsigned int port, std::string name,
                             const std::string& bin, const std::vector<std::string>& extra) {
        d.kind = kind;
        d.what = what;
        d.handler = handler;
        d.port = port;
        d.name = std::move(name);
        d.args = {bin, "-p", std::to_string(port)};
        d.args.insert(d.args.end(), extra.begin(), extra.end());
    };
    describe(daemons[0], board_emulator::daemon_kind::lumo, "amplifier daemon", "lumo", s.lumo_port,
             "lumo_device_handler", s.lumo_bin, s.lumo_args);
    daemons[0].env = {{"LD_PRELOAD", preload}};
    describe(daemons[1], board_emulator::daemon_kind::reset, "reset daemon", "reset", s.kesta_port,
             "kesta_device_handler", s.kesta_bin, s.kesta_args);
    for (auto& d : daemons)
        d.process = std::make_unique<board_emulator::daemon_process>(d.name, d.args, d.env);
    note("board up; console " +
         std::string(s.console == board_emulator::console_start::prompt
                         ? "at the boot loader's prompt"
                         : "booting") +
         "; control socket " + s.control_path + " (or type commands here; 'help')");
    auto next_check = std::chrono::steady_clock::now();

    stdin_lines input;
    // Lines read from standard input and not yet answered: while a restart
    // asked for there is under way, the next ones wait for its answer.
    std::deque<std::string> stdin_queue;
    bool stdin_waiting = false;
    int status = 0;
    bool quit = false;

    const auto deliver = [&](const asker& a, const std::string& text) {
        if (a.on_stdin) {
            std::cout << text << std::endl;
            stdin_waiting = false;
        } else {
            control.reply(a.client, text);
        }
    };
    const auto begin_restart = [&](board_emulator::daemon_kind kind, const asker& a) {
        for (auto& d : daemons) {
            if (d.kind != kind) continue;
            d.askers.push_back(a);
            if (d.restarting) return;  // answered with the one under way
            note("restarting " + d.name +
                 (kind == board_emulator::daemon_kind::reset
                      ? " (it ends once its boot console watcher has looked, about 65 s after "
                        "its start)"
                      : ""));
            d.restarting = true;
            d.killed = false;
            d.kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(s.stop_timeout_s);
            d.process->send_signal(SIGTERM);
        }
    };
    // Starts a daemon whose restart is under way once its process has
    // ended, or kills it at the stop time-out.
    const auto continue_restarts = [&] {
        for (auto& d : daemons) {
            if (!d.restarting) continue;
            const auto how = d.process->check_ended();
            if (!how) {
                if (!d.killed && std::chrono::steady_clock::now() >= d.kill_at) {
                    note("killing " + d.name + " (still running at the stop time-out)");
                    d.process->send_signal(SIGKILL);
                    d.killed = true;
                }
                continue;
            }
            note(d.name + " ended (" + *how + "); starting it again");
            std::string answer = "ok";
            try {
                d.process = std::make_unique<board_emulator::daemon_process>(d.name, d.args, d.env);
                d.ready = false;
                d.told_other = false;
            } catch (const std::exception& e) {
                answer = "error: cannot start " + d.name + " again: " + e.what();
                note(answer.substr(7) + "; stopping the board");
                status = 1;
                quit = true;
            }
            d.restarting = false;
            for (const auto& a : d.askers) deliver(a, answer);
            d.askers.clear();
        }
    };
    const auto answer_socket = [&](const std::string& line, bool& end,
                                   std::uint64_t client) -> std::optional<std::string> {
        const auto result = board_emulator::run_command(board, line);
        if (result.quit) end = true;
        if (result.restart) {
            begin_restart(*result.restart, asker{false, client});
            return std::nullopt;
        }
        return result.answer;
    };

    while (!quit) {
        std::vector<pollfd> fds{{signals.fd(), POLLIN, 0}, {input.open() ? 0 : -1, POLLIN, 0}};
        const auto control_fds = control.poll_fds();
        fds.insert(fds.end(), control_fds.begin(), control_fds.end());
        const int ready = ::poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR) {
            note(std::string("poll: ") + errno_text());
            status = 1;
            break;
        }

        if (fds[0].revents != 0 && signals.take_stop_request()) break;
        for (auto& d : daemons) {
            if (d.restarting) continue;
            if (const auto how = d.process->check_ended()) {
                note(d.name + " ended by itself (" + *how + "); stopping the board");
                status = 1;
                quit = true;
            }
        }
        continue_restarts();
        for (const auto& event : board.take_events()) note(event);
        for (auto& d : daemons) {
            if (d.ready || d.restarting || std::chrono::steady_clock::now() < next_check) continue;
            const auto handler = health_handler(d.port, 1s);
            if (handler == d.handler) {
                d.ready = true;
                note(std::string(d.what) + " serving on 127.0.0.1:" + std::to_string(d.port));
                note("console of " + d.name + ": http://127.0.0.1:" + std::to_string(d.port) + "/");
            } else if (handler && !d.told_other) {
                d.told_other = true;
                note("127.0.0.1:" + std::to_string(d.port) + " answers as handler '" + *handler +
                     "', not as the " + d.what + " ('" + d.handler + "')");
            }
        }
        if (std::chrono::steady_clock::now() >= next_check)
            next_check = std::chrono::steady_clock::now() + 200ms;
        if (fds[1].revents != 0) {
            for (auto& line : input.read()) stdin_queue.push_back(std::move(line));
        }
        while (!stdin_waiting && !stdin_queue.empty()) {
            const auto result = board_emulator::run_command(board, stdin_queue.front());
            stdin_queue.pop_front();
            if (result.restart) {
                stdin_waiting = true;
                begin_restart(*result.restart, asker{true, 0});
            } else if (!result.answer.empty()) {
                std::cout << result.answer << std::endl;
            }
            quit = quit || result.quit;
        }
        const std::vector<pollfd> got(fds.begin() + 2, fds.end());
        if (control.handle(got, answer_socket)) quit = true;
    }

    for (auto& d : daemons) {
        for (const auto& a : d.askers) deliver(a, "error: the board is stopping");
        d.askers.clear();
    }
    note("stopping both daemons");
    stop_daemons(daemons, signals, std::chrono::seconds(s.stop_timeout_s));
    // A daemon killed at the stop time-out was stopped as asked; one that
    // failed on its own or exited with an error makes the status 1.
    for (auto& d : daemons) {
        const auto how = d.process->check_ended();
        if (!how) status = 1;
        if (d.process->exit_status() && *d.process->exit_status() != 0) status = 1;
        note(d.name + " ended (" + how.value_or("not reaped") + ")");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    std::string console;
    po::options_description description(
        "board_emulator: runs lumo_device_handler and kesta_device_handler on an emulated "
        "board\n(under umockdev: /dev/ttymxc4, /dev/LUMO_gpio, /dev/cn9130-reset, "
        "/dev/ttymxc3).\n\nOptions");
    description.add_options()("help,h", "print this help and exit")(
        "lumo-port", po::value<unsigned int>(&s.lumo_port)->default_value(9500),
        "port of the amplifier daemon")("kesta-port",
                                        po::value<unsigned int>(&s.kesta_port)->default_value(9501),
                                        "port of the reset daemon")(
        "console-state", po::value<std::string>(&console)->default_value("prompt"),
        "where the boot loader is when the reset daemon's console watcher looks, a minute "
        "after its start: 'prompt' (stopped at its prompt; the watcher boots it) or "
        "'booted' (it counts down and boots by itself)")(
        "control-socket",
        po::value<std::string>(&s.control_path)->default_value("/tmp/board_emulator/control"),
        "Unix socket for control commands")(
        "lumo-bin", po::value<std::string>(&s.lumo_bin)->default_value(BOARD_EMULATOR_LUMO_BIN),
        "the amplifier daemon's program")(
        "kesta-bin", po::value<std::string>(&s.kesta_bin)->default_value(BOARD_EMULATOR_KESTA_BIN),
        "the reset daemon's program")(
        "fionbio-preload",
        po::value<std::string>(&s.preload)->default_value(BOARD_EMULATOR_FIONBIO_PRELOAD),
        "library preloaded into the amplifier daemon so that its serial line works on an "
        "emulated tty")(
        "stop-timeout", po::value<unsigned int>(&s.stop_timeout_s)->default_value(90),
        "seconds to wait for the daemons after SIGTERM before killing them (at the end and "
        "at a restart)")(
        "lumo-arg", po::value<std::vector<std::string>>(&s.lumo_args)->composing(),
        "one more argument for the amplifier daemon, after -p PORT (repeat for several; "
        "--lumo-arg=--sample-interval=1)")(
        "kesta-arg", po::value<std::vector<std::string>>(&s.kesta_args)->composing(),
        "one more argument for the reset daemon, after -p PORT (repeat for several)")(
        "send", po::value<std::string>(),
        "send this control command to the emulator running at --control-socket, print its "
        "answer and exit (status 0 for an answer that starts with ok)");

    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, description), vm);
        po::notify(vm);
        if (console == "prompt")
            s.console = board_emulator::console_start::prompt;
        else if (console == "booted")
            s.console = board_emulator::console_start::booted;
        else
            throw std::invalid_argument("--console-state must be prompt or booted, not '" +
                                        console + "'");
    } catch (const std::exception& e) {
        std::cerr << "board_emulator: " << e.what() << "\n\n" << description << std::endl;
        return 2;
    }
    if (vm.count("help") != 0) {
        std::cout << description
                  << "\nControl commands (standard input or the control socket, "
                     "one per line, one answer line each):\n"
                  << board_emulator::command_help
                  << "\nExample, from another terminal: board_emulator --send 'input-power dark'\n"
                     "SIGINT, SIGTERM or quit stop both daemons with SIGTERM, wait for them and "
                     "remove what the emulator created.\n";
        return 0;
    }

    if (vm.count("send") != 0) return send_command(s.control_path, vm["send"].as<std::string>());
    if (!testbed::umockdev_bed::available()) return reexec_under_umockdev(argc, argv);

    // Before any thread exists, so that every thread has them blocked and
    // they arrive only through the signalfd.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        note("pthread_sigmask: " + std::generic_category().message(err));
        return 1;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        note("sigaction: " + errno_text());
        return 1;
    }

    try {
        return serve(s);
    } catch (const std::exception& e) {
        note(e.what());
    }
    return 1;
}
