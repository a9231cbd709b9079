// The Unix socket's file: its folder, the checks before binding and the
// removal at shutdown.
//
// Nothing here follows or removes a path that is not a socket: the socket
// folder usually lies in /tmp, where anyone may have planted a file or a
// symbolic link at the name.
#pragma once

#include <sys/types.h>

#include <string>

namespace dh_api_server {

struct socket_file_id {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Creates the socket's folder (and missing parents) with mode 0755, then
// checks the socket path: nothing there is fine; a stale socket (nobody
// accepts) is removed. Throws dh_error when the folder is a symbolic link
// (also when named with a trailing slash), not a directory, not owned by the
// process's user or writable by group or others; when the path is a symbolic
// link or exists and is not a socket; or when a live daemon answers on it.
void prepare_socket_path(const std::string& path);

// While alive, files are created with mode 0660 at most: bind the socket in
// this scope and it gets its mode without a chmod that could follow a link.
// The umask is the process's; the scope is kept to the bind.
class socket_mode_scope {
  public:
    socket_mode_scope() noexcept;
    ~socket_mode_scope();
    socket_mode_scope(const socket_mode_scope&) = delete;
    socket_mode_scope& operator=(const socket_mode_scope&) = delete;

  private:
    mode_t previous_;
};

// After bind: the socket's identity.
socket_file_id finish_socket_file(const std::string& path);

// Removes the socket file if it is still the one created by this server.
void remove_socket_file(const std::string& path, const socket_file_id& id) noexcept;

}  // namespace dh_api_server
