#include "platform/dh_api/server/unix_socket.hh"

#include "framework/dh_error.hh"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using dh::api::dh_error;

namespace dh_api_server {

namespace {

// dh_error with the negated errno and the system's text, read at once.
dh_error system_failure(const std::string& what) {
    const int err = errno;
    return dh_error(-err, what + ": " + std::strerror(err));
}

// mkdir -p with mode 0755 for every folder created (whatever the umask).
void make_folder(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            throw dh_error(-40, "Socket folder " + dir + " is a symbolic link; refusing to use it");
        if (!S_ISDIR(st.st_mode))
            throw dh_error(-20, "Socket folder " + dir + " is not a directory");
        return;
    }
    if (errno != ENOENT) throw system_failure("Cannot use socket folder " + dir);
    const auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Parents are only created, never checked for links: the check
        // above is about the folder the daemon owns.
        const std::string parent = dir.substr(0, slash);
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0) make_folder(parent);
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        if (errno == EEXIST) return;  // created meanwhile by someone else: leave its mode
        throw system_failure("Cannot create socket folder " + dir);
    }
    if (::chmod(dir.c_str(), 0755) != 0)
        throw system_failure("Cannot set the mode of socket folder " + dir);
}

// True when a server accepts connections on the socket at `path`.
bool socket_is_live(const std::string& path) {
    // Non-blocking: a live daemon with a full backlog answers EAGAIN instead
    // of blocking the start.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw system_failure("Cannot create a socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN) return true;
    if (err == ECONNREFUSED) return false;
    errno = err;
    throw system_failure("Cannot check socket " + path);
}

}  // namespace

void prepare_socket_path(const std::string& path) {
    sockaddr_un probe{};
    if (path.empty() || path.size() >= sizeof probe.sun_path)
        throw dh_error(-36, "Socket path too long: " + path);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_folder(path.substr(0, slash));

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw system_failure("Cannot check socket path " + path);
    }
    if (S_ISLNK(st.st_mode))
        throw dh_error(-40, "Socket path " + path + " is a symbolic link; refusing to start");
    if (!S_ISSOCK(st.st_mode))
        throw dh_error(-17,
                       "Socket path " + path + " exists and is not a socket; refusing to start");
    if (socket_is_live(path)) throw dh_error(-98, "Another daemon is serving on " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw system_failure("Cannot remove stale socket " + path);
}

socket_file_id finish_socket_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        throw dh_error(-2, "Socket " + path + " vanished after bind");
    if (::chmod(path.c_str(), 0660) != 0)
        throw system_failure("Cannot set the mode of socket " + path);
    return {st.st_dev, st.st_ino};
}

void remove_socket_file(const std::string& path, const socket_file_id& id) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino) ::unlink(path.c_str());
}

}  // namespace dh_api_server
