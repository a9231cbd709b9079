#include "board-emulator/daemon_process.hh"

#include "common/unique_fd.hh"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace board_emulator {

daemon_process::daemon_process(std::string name, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env)
    : name_(std::move(name)) {
    if (args.empty()) throw std::invalid_argument("daemon_process: no program");
    if (::access(args[0].c_str(), X_OK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot run " + args[0]);

    // Everything the child needs is built before the fork: other threads run
    // in this process, so the child may only make system calls.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (env.count(entry.substr(0, entry.find('='))) == 0)
            env_strings.push_back(std::move(entry));
    }
    for (const auto& [key, value] : env) {
        std::string entry;
        entry.reserve(key.size() + 1 + value.size());
        entry.append(key).append(1, '=').append(value);
        env_strings.push_back(std::move(entry));
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const dh::unique_fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd) throw std::system_error(errno, std::generic_category(), "open /dev/null");
    const pid_t parent = ::getpid();
    sigset_t none;
    sigemptyset(&none);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;

    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(null_fd.get(), 0);
        // The emulator's own descriptors (ptys, sockets) stay with it.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        // The emulator ignores SIGPIPE, and an ignored signal stays so
        // across execve.
        if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) ::_exit(127);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const int fork_error = errno;
    if (pid_ < 0) throw std::system_error(fork_error, std::generic_category(), "fork");
}

daemon_process::~daemon_process() {
    if (ended()) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> daemon_process::check_ended() {
    if (ending_) return ending_;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r != pid_) return std::nullopt;
    if (WIFEXITED(raw)) {
        exit_status_ = WEXITSTATUS(raw);
        ending_ = "exit status " + std::to_string(*exit_status_);
    } else {
        ending_ = "signal " + std::to_string(WTERMSIG(raw));
    }
    return ending_;
}

void daemon_process::send_signal(int signal) {
    // Only a child not yet reaped: its pid cannot have been reused.
    if (!check_ended()) ::kill(pid_, signal);
}

bool daemon_process::wait_for_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check_ended()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace board_emulator
