#include "testbed/opt48_module/pty_pair.hh"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testbed {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

pty_pair::pty_pair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    try {
        if (::grantpt(master_) != 0) fail("grantpt");
        if (::unlockpt(master_) != 0) fail("unlockpt");
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
        slave_path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) fail("open pty slave");
        termios raw{};
        if (::tcgetattr(slave_, &raw) != 0) fail("tcgetattr");
        ::cfmakeraw(&raw);
        if (::tcsetattr(slave_, TCSANOW, &raw) != 0) fail("tcsetattr");
    } catch (...) {
        if (slave_ >= 0) ::close(slave_);
        ::close(master_);
        throw;
    }
}

pty_pair::~pty_pair() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

bool pty_pair::wait_slave_readable(std::chrono::milliseconds deadline) const {
    pollfd p{slave_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(deadline.count())) == 1 && (p.revents & POLLIN) != 0;
}

void pty_pair::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace testbed
