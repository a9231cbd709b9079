#include "api-server/unix_socket.hh"

#include "common/dh_error.hh"
#include "common/unique_fd.hh"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

using dh::api::dh_error;

namespace dh_api_server {

namespace {

// dh_error with the negated errno and the system's text, read at once.
dh_error system_failure(const std::string& what) {
    const int err = errno;
    return dh_error(-err, what + ": " + std::generic_category().message(err));
}

std::string octal_mode(mode_t mode) {
    char text[8];
    static_cast<void>(
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & 07777)));
    return text;
}

// Refuses a socket folder that another user could change: anyone who can
// write there can move the socket aside and answer in the daemon's place.
void check_folder(const std::string& dir, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        throw dh_error(-40, "Socket folder " + dir + " is a symbolic link; refusing to use it");
    if (!S_ISDIR(st.st_mode)) throw dh_error(-20, "Socket folder " + dir + " is not a directory");
    if (st.st_uid != ::geteuid())
        throw dh_error(-1, "Socket folder " + dir + " is owned by user " +
                               std::to_string(st.st_uid) + ", not by this daemon's user " +
                               std::to_string(::geteuid()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw dh_error(-1, "Socket folder " + dir + " is writable by group or others (mode " +
                               octal_mode(st.st_mode) + ")");
}

// The refusal of a folder above the socket folder (`st`: its status).
[[noreturn]] void refuse_parent(const std::string& path, const struct stat& st, bool owner_trusted,
                                const std::string& dir) {
    const std::string problem =
        owner_trusted ? "is writable by group or others (mode " + octal_mode(st.st_mode) + ")"
                      : "is owned by user " + std::to_string(st.st_uid);
    throw dh_error(
        -1, "Folder " + path + " above the socket folder " + problem + "; refusing to use " + dir);
}

// Refuses a socket folder below a folder that another user could change:
// whoever can rename entries in a parent can move the socket folder aside and
// put one of their own in its place. Every folder from the socket folder's
// parent up to the root (after resolving links) must belong to root or this
// daemon's user and not be writable by group or others; a folder with the
// sticky bit that belongs to root (/tmp) is fine, as others cannot rename
// what is not theirs there. A link on the way that another user owns could be
// pointed elsewhere and is refused too.
void check_parents(const std::string& dir) {
    const uid_t self = ::geteuid();
    const auto trusted_owner = [self](uid_t uid) { return uid == 0 || uid == self; };
    // The links on the path as named.
    for (std::size_t end = dir.find('/', 1); end != std::string::npos;
         end = dir.find('/', end + 1)) {
        const std::string prefix = dir.substr(0, end);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trusted_owner(st.st_uid))
            throw dh_error(-1, "Folder " + prefix +
                                   " above the socket folder is a link owned by user " +
                                   std::to_string(st.st_uid));
    }
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) throw system_failure("Cannot resolve socket folder " + dir);
    std::string path(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
    while (path.size() > 1) {
        const auto slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw system_failure("Cannot check folder " + path);
        const bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if (!trusted_owner(st.st_uid) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root))
            refuse_parent(path, st, trusted_owner(st.st_uid), dir);
    }
}

// mkdir -p with mode 0755 for the folders created (whatever the umask); the
// socket's own folder is then checked (check_folder).
void make_folder(std::string dir, bool checked) {
    // "dir/" would make lstat follow a link at dir.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        if (checked) check_folder(dir, st);
        return;
    }
    if (errno != ENOENT) throw system_failure("Cannot use socket folder " + dir);
    const auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Parents are only created, never checked: the checks are about the
        // folder the daemon owns.
        const std::string parent = dir.substr(0, slash);
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0) make_folder(parent, false);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw system_failure("Cannot create socket folder " + dir);
    {
        // Mode 0755 whatever the umask, through a descriptor of the folder
        // itself (never a link planted at its name meanwhile); a folder that
        // someone else made is left alone and refused below.
        const dh::unique_fd fd(
            ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            struct stat own {};
            if (::fstat(fd.get(), &own) == 0 && own.st_uid == ::geteuid() &&
                (own.st_mode & 07777) != 0755)
                ::fchmod(fd.get(), 0755);
        }
    }
    if (::lstat(dir.c_str(), &st) != 0) throw system_failure("Cannot use socket folder " + dir);
    if (checked) check_folder(dir, st);
}

// True when a server accepts connections on the socket at `path`.
bool socket_is_live(const std::string& path) {
    // Non-blocking: a live daemon with a full backlog answers EAGAIN instead
    // of blocking the start.
    const dh::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw system_failure("Cannot create a socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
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
    if (slash != std::string::npos && slash > 0) {
        std::string folder = path.substr(0, slash);
        make_folder(folder, true);
        // Relative names are checked from the working folder up.
        if (folder.front() != '/') {
            char* cwd = ::getcwd(nullptr, 0);
            if (cwd == nullptr) throw system_failure("Cannot read the working folder");
            folder = std::string(cwd) + "/" + folder;
            std::free(cwd);  // NOLINT(cppcoreguidelines-no-malloc): getcwd's buffer
        }
        check_parents(folder);
    }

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

std::string private_bind_path(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string folder = dir + "/.bind-XXXXXX";
    const std::string bound_suffix = "/s";
    sockaddr_un probe{};
    if (folder.size() + bound_suffix.size() >= sizeof probe.sun_path)
        throw dh_error(-36, "Socket path too long to bind safely: " + path);
    if (::mkdtemp(folder.data()) == nullptr)
        throw system_failure("Cannot create a private folder beside " + path);
    return folder + bound_suffix;
}

void publish_socket_file(const std::string& bound, const std::string& path) {
    const std::string folder = bound.substr(0, bound.rfind('/'));
    // Nobody else can enter the folder, so the name is the socket just bound.
    if (::chmod(bound.c_str(), 0660) != 0) {
        const auto error = system_failure("Cannot set the mode of socket " + path);
        discard_bind_path(bound);
        throw error;
    }
    if (::rename(bound.c_str(), path.c_str()) != 0) {
        const auto error = system_failure("Cannot move the socket to " + path);
        discard_bind_path(bound);
        throw error;
    }
    ::rmdir(folder.c_str());
}

void discard_bind_path(const std::string& bound) noexcept {
    const auto slash = bound.rfind('/');
    if (slash == std::string::npos) return;
    ::unlink(bound.c_str());
    ::rmdir(bound.substr(0, slash).c_str());
}

socket_file_id finish_socket_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        throw dh_error(-2, "Socket " + path + " vanished after bind");
    return {st.st_dev, st.st_ino, st.st_gid};
}

void remove_socket_file(const std::string& path, const socket_file_id& id) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino) ::unlink(path.c_str());
}

}  // namespace dh_api_server
