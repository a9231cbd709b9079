/*
 * Starts programs for tests as child processes, captures what they print, and offers small helpers
 * for ports, folders and polling. The constructor forks and execs with both output streams on
 * pipes, and one reader thread per pipe appends to a string under a shared mutex, so output can be
 * inspected while the program runs. The exit status is stored once, when the process is reaped,
 * and decides from then on whether signals are still sent. For complete output, wait for the exit
 * first, then join the readers, then copy the strings, as run_program does.
 */
#include "tests/support/child_process.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// The ELF identification and machine (the first 20 bytes) of a file.
std::string elf_machine(const std::string& path) {
    char head[20] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const auto n = ::read(fd, head, sizeof head);
    ::close(fd);
    static const char magic[] = {0x7f, 'E', 'L', 'F'};
    // A script or a file shorter than 20 bytes yields the empty string, which same_machine_elf
    // counts as no match.
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, magic, sizeof magic) != 0)
        return {};
    // Bytes 0 to 4 hold the magic and the 32/64-bit class, bytes 18 and 19 the machine. The file
    // type in between is left out, so it cannot make two programs for one machine differ.
    return std::string(head, 5) + std::string(head + 18, 2);
}

// Whether `path` is an ELF program for the machine the test itself runs on.
bool same_machine_elf(const std::string& path) {
    const std::string machine = elf_machine(path);
    return !machine.empty() && machine == elf_machine("/proc/self/exe");
}

}  // namespace

child_process::child_process(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    int out_pipe[2];
    int err_pipe[2];
    // The close-on-exec flag is not copied by dup2, so the child keeps only descriptors 1 and 2. A
    // write end leaked into another program would keep the reader from seeing the end of the
    // output.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe");
    }

    // Everything the child needs is built before the fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    // A cross-built test starts the programs built with it through its
    // emulator (the test preset names it); the build host's run as they are.
    // The tests never change that variable.
    std::vector<std::string> full_args;
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* emulator = std::getenv("DH_TEST_EMULATOR");
        emulator != nullptr && *emulator != '\0' && !args.empty() && same_machine_elf(args[0]))
        full_args.emplace_back(emulator);
    full_args.insert(full_args.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(full_args.size() + 1);
    // The pointers refer into full_args, which must not change from here until the exec.
    for (const auto& a : full_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child only calls dup2, execve and _exit, which are safe after a fork even if another
    // thread held a lock. There is no PATH search, and a failed exec shows up as exit status 127.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The destructor does not run when the constructor throws, so the read ends are closed here.
    if (pid_ < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("fork");
    }
    // Each pipe has its own thread, so a program that fills one pipe is not blocked while the
    // other is being read.
    out_reader_ = std::thread([this, fd = out_pipe[0]] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { collect(fd, err_); });
}

child_process::~child_process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(std::chrono::seconds(30));
    }
    // Destroying a thread that is still joinable would terminate the test.
    finish_output();
}

void child_process::finish_output() {
    // The joinable checks allow a second call, as when run_program calls this before the
    // destructor does. The join lasts until every holder of the pipe's write end has closed it,
    // including processes the program started.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void child_process::collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The lock covers the append but not the blocking read, so out() and err() never wait for
        // the program to print.
        std::lock_guard lock(mutex_);
        into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void child_process::send_signal(int signal) {
    // Once reaped, the process number may belong to another process.
    if (!status_) ::kill(pid_, signal);
}

std::optional<int> child_process::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A process can be reaped only once, so later calls answer from the stored status. With a zero
    // timeout there is still one waitpid, which is how running() asks.
    while (!status_) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

bool child_process::running() {
    return !wait_for_exit(std::chrono::milliseconds(0)).has_value();
}

std::string child_process::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string child_process::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

finished_program run_program(const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             std::chrono::milliseconds timeout) {
    child_process child(args, env);
    finished_program result;
    result.status = child.wait_for_exit(timeout);
    // After a timeout both strings stay empty, and the child's destructor kills the program on
    // return.
    if (result.status) {
        child.finish_output();
        result.out = child.out();
        result.err = child.err();
    }
    return result;
}

finished_program run_program_on_journal_stream(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env,
                                               std::chrono::milliseconds timeout) {
    // stat reads the shell's standard error as its input and prints device:inode. The exec
    // replaces the shell, so signals and the exit status are the program's own.
    std::string command = "export JOURNAL_STREAM=\"$(stat -c %d:%i - <&2)\" && exec";
    // The shell is the build host's: a cross-built program goes through the
    // emulator, as child_process would start it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* emulator = std::getenv("DH_TEST_EMULATOR");
        emulator != nullptr && *emulator != '\0' && !args.empty() && same_machine_elf(args[0]))
        command += " '" + std::string(emulator) + "'";
    // The quotes keep spaces and dollar signs literal; an argument must not contain a single quote
    // itself.
    for (const auto& arg : args) command += " '" + arg + "'";
    return run_program({"/bin/sh", "-c", command}, env, timeout);
}

unsigned int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(addr.sin_port);
}

unsigned int serving_port(const std::string& log) {
    const std::string mark = " on 127.0.0.1:";
    for (auto at = log.find("Serving "); at != std::string::npos;
         at = log.find("Serving ", at + 1)) {
        const auto colon = log.find(mark, at);
        const auto line_end = log.find('\n', at);
        // The address must stand on the same line as its "Serving ", not on a later one.
        if (colon == std::string::npos || colon > line_end) continue;
        unsigned int port = 0;
        const char* first = log.data() + colon + mark.size();
        const auto [end, ec] = std::from_chars(first, log.data() + log.size(), port);
        if (ec == std::errc{} && end != first && port != 0 && port <= 65535) return port;
    }
    return 0;
}

std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/curl", "-s", "--max-time", "30"};
    all.insert(all.end(), args.begin(), args.end());
    const auto done = run_program(all);
    // A timeout leaves no status, which also compares unequal to 0. An HTTP error page still
    // counts as success unless the arguments include --fail.
    return done.status == 0 ? done.out : "";
}

socket_dir::socket_dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dir[] = "/tmp/dh-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    path = dir;
}

socket_dir::~socket_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is asked at least once even with a zero
    // timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace test_support
