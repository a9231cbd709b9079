// A daemon started by the board emulator as a child process.
//
// The child gets the emulator's environment with some variables replaced,
// standard input from /dev/null, and the emulator's standard output and
// error. It receives SIGTERM when the emulator's main thread ends, so a
// killed emulator leaves no daemon behind.
//
// Lifetime: the destructor kills (SIGKILL) and reaps a child that still
// runs. Threading: use from one thread, the one that created the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace board_emulator {

class daemon_process {
  public:
    // Starts `args[0]` with `args`; `env` replaces or adds variables.
    // Throws std::system_error when the program cannot be started.
    daemon_process(std::string name, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {});
    ~daemon_process();
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    const std::string& name() const { return name_; }

    // Reaps the child if it has ended; then returns how it ended ("exit
    // status N" or "signal N"), else nothing. Does not wait.
    std::optional<std::string> check_ended();
    bool ended() const { return ending_.has_value(); }
    // The exit status once it has ended normally.
    std::optional<int> exit_status() const { return exit_status_; }

    void send_signal(int signal);
    // Waits until the child has ended or `timeout` has passed; true when it
    // has ended.
    bool wait_for_end(std::chrono::milliseconds timeout);

  private:
    std::string name_;
    pid_t pid_ = -1;
    std::optional<std::string> ending_;
    std::optional<int> exit_status_;
};

}  // namespace board_emulator
