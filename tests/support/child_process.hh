// A program started by a test, with its standard output and error collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class child_process {
  public:
    // Starts `args[0]` with the test's environment plus `env` ("NAME=value").
    explicit child_process(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});
    // Kills the program if it still runs.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    void send_signal(int signal);
    pid_t pid() const { return pid_; }

    // The exit status once the program has ended within `timeout`; -1 when
    // it ended by a signal; nothing when it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool running();

    // Waits until the program's output is complete (after it has ended).
    void finish_output();

    std::string out() const;
    std::string err() const;

  private:
    void collect(int fd, std::string& into);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

// Runs a program to its end (at most `timeout`).
struct finished_program {
    std::optional<int> status;
    std::string out;
    std::string err;
};
finished_program run_program(const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// run_program with standard error as the journal's stream would be: the
// program sees JOURNAL_STREAM naming its standard error (a shell in between
// finds the pipe's device and inode), so a daemon's logger takes it for the
// journal's stream and starts each line with its priority.
finished_program run_program_on_journal_stream(
    const std::vector<std::string>& args, const std::vector<std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned int free_port();

// The TCP port a daemon started with "-p 0" bound, read from its serving
// line ("Serving NAME on 127.0.0.1:PORT ..."); 0 while there is none.
unsigned int serving_port(const std::string& log);

// A folder of its own for a daemon's socket (DEVICE_HANDLERS_DIR), removed
// with everything in it when the object goes.
class socket_dir {
  public:
    socket_dir();
    ~socket_dir();
    socket_dir(const socket_dir&) = delete;
    socket_dir& operator=(const socket_dir&) = delete;
    std::string env() const { return "DEVICE_HANDLERS_DIR=" + path; }
    std::string path;
};

// Polls `done` every 10 ms until it holds or `timeout` passes; returns its
// last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs curl with `args` and returns its standard output ("" when it failed).
std::string curl(const std::vector<std::string>& args);

}  // namespace test_support
