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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace board_emulator {

class control_socket {
  public:
    // Answers one command line of client `client`: returns the answer
    // without its line feed ("" for none), or nothing when the answer comes
    // later through reply(); sets `quit` when the emulator is to end.
    using handler = std::function<std::optional<std::string>(const std::string& line, bool& quit,
                                                             std::uint64_t client)>;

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
    // A client whose answer is pending sends its next lines only after
    // that answer (they are kept until then).
    bool handle(const std::vector<pollfd>& fds, const handler& answer);
    // The pending answer of client `client_id` (ignored when it has gone).
    void reply(std::uint64_t client_id, const std::string& answer);

  private:
    struct client {
        dh::unique_fd fd;
        std::string pending;
        std::uint64_t id = 0;
        bool waiting = false;  // for an answer that comes through reply()
    };
    void drop(std::size_t index);
    // Answers the complete lines of `c` up to one whose answer is pending;
    // false when the client is to be dropped.
    bool answer_lines(client& c, const handler& answer, bool& quit);

    std::string path_;
    bool created_folder_ = false;
    dh::unique_fd listener_;
    std::vector<client> clients_;
    std::uint64_t next_id_ = 1;
};

}  // namespace board_emulator
