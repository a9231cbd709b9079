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
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) fail("posix_openpt");
    if (::grantpt(master_.get()) != 0) fail("grantpt");
    if (::unlockpt(master_.get()) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname_r");
    slave_path_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) fail("open pty slave");
    termios raw{};
    if (::tcgetattr(slave_.get(), &raw) != 0) fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave_.get(), TCSANOW, &raw) != 0) fail("tcsetattr");
}

bool pty_pair::wait_slave_readable(std::chrono::milliseconds deadline) const {
    pollfd p{slave_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(deadline.count())) == 1 && (p.revents & POLLIN) != 0;
}

void pty_pair::close_master() {
    master_.reset();
}

}  // namespace testbed
