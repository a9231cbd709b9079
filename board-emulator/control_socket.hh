// The board emulator's control socket: a Unix stream socket on which clients
// send command lines and read one answer line per command (see control.hh).
//
// The folder of the socket is created (mode 0700) when missing and removed
// again at the end when it is then empty. A stale socket (nobody answers) is
// replaced; a live one, or a path that is not a socket, is refused.
//
// Lifetime: the destructor closes every connection and the listener and
// removes the socket. Threading: one thread, the emulator's event loop,
// calls everything.
#pragma once

#include "common/unique_fd.hh"

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace board_emulator {

class control_socket {
  public:
    // Answers one command line; returns the answer without its line feed
    // ("" for none) and whether the emulator is to end.
    using handler = std::function<std::string(const std::string& line, bool& quit)>;

    explicit control_socket(std::string path);
    ~control_socket();
    control_socket(const control_socket&) = delete;
    control_socket& operator=(const control_socket&) = delete;

    const std::string& path() const { return path_; }

    // The descriptors to poll for reading, in the order handle() expects.
    std::vector<pollfd> poll_fds() const;
    // Accepts connections and answers complete lines on the descriptors
    // that poll() reported in `fds`. Returns true when a command asked to
    // quit.
    bool handle(const std::vector<pollfd>& fds, const handler& answer);

  private:
    struct client {
        dh::unique_fd fd;
        std::string pending;
    };
    void drop(std::size_t index);

    std::string path_;
    bool created_folder_ = false;
    dh::unique_fd listener_;
    std::vector<client> clients_;
};

}  // namespace board_emulator
