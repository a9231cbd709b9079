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
    gid_t gid = 0;  // the group that owns it
};

// Creates the socket's folder (and missing parents) with mode 0755, then
// checks the socket path: nothing there is fine; a stale socket (nobody
// accepts) is removed. Throws dh_error when the folder is a symbolic link
// (also when named with a trailing slash), not a directory, not owned by the
// process's user or writable by group or others; when a folder above it
// belongs to another user than root and this one, or is writable by group or
// others without being a sticky folder of root's (as /tmp is), or a link on
// the way belongs to another user; when the path is a symbolic
// link or exists and is not a socket; or when a live daemon answers on it.
void prepare_socket_path(const std::string& path);

// Where to bind the socket for `path`: a fresh folder beside it that only
// this user can enter (mode 0700), so that nobody can connect while the
// socket still has the mode the process's umask gives it. Throws dh_error.
std::string private_bind_path(const std::string& path);

// After bind at `bound` (from private_bind_path): gives the socket mode
// 0660, moves it to `path` and removes the private folder. Nothing here
// depends on the umask.
void publish_socket_file(const std::string& bound, const std::string& path);

// Removes what private_bind_path made, after a failed bind.
void discard_bind_path(const std::string& bound) noexcept;

// After bind: the socket's identity.
socket_file_id finish_socket_file(const std::string& path);

// Removes the socket file if it is still the one created by this server.
void remove_socket_file(const std::string& path, const socket_file_id& id) noexcept;

}  // namespace dh_api_server
