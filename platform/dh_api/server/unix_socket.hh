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
// accepts) is removed. Throws dh_error when the folder or the path is a
// symbolic link, the path exists and is not a socket, or a live daemon
// answers on it.
void prepare_socket_path(const std::string& path);

// After bind: gives the socket mode 0660 and returns its identity.
socket_file_id finish_socket_file(const std::string& path);

// Removes the socket file if it is still the one created by this server.
void remove_socket_file(const std::string& path, const socket_file_id& id) noexcept;

}  // namespace dh_api_server
