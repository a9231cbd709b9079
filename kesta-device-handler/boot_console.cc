#include "kesta-device-handler/boot_console.hh"

#include "common/dh_error.hh"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>

namespace boot_console {

namespace {

constexpr int einval_code = -EINVAL;
constexpr std::size_t read_piece = 64;

}  // namespace

void configure_tty(int fd, unsigned char read_timeout_tenths) {
    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) throw dh::api::dh_error(-errno, "tcgetattr");

    ::cfsetospeed(&tty, B115200);
    ::cfsetispeed(&tty, B115200);

    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | CSTOPB | PARENB);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = std::max<unsigned char>(read_timeout_tenths, 1);

    if (::tcsetattr(fd, TCSANOW, &tty) != 0) throw dh::api::dh_error(-errno, "tcsetattr");
}

std::size_t write_tty(int fd, const std::string& text) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) throw dh::api::dh_error(einval_code, "Failed to write to tty");
    if (static_cast<std::size_t>(written) != text.size())
        throw dh::api::dh_error(einval_code, "Failed to write complete data");
    std::this_thread::sleep_for(pause_after_write);
    return static_cast<std::size_t>(written);
}

void discard_input(int fd) {
    if (::tcflush(fd, TCIFLUSH) != 0) throw dh::api::dh_error(-errno, "tcflush");
}

std::string read_tty(int fd, unsigned int idle_reads, std::chrono::milliseconds failed_read_pause,
                     std::chrono::steady_clock::duration max_time,
                     std::chrono::milliseconds idle_time) {
    using clock = std::chrono::steady_clock;
    std::string text;
    unsigned int idle = 0;
    const auto end = clock::now() + max_time;
    while (idle < idle_reads && text.size() < max_received) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) break;
        // The wait is poll's, not the line's read time-out: a terminal
        // program that changed the line's settings cannot turn a read into
        // a wait for a byte.
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min(idle_time, left).count()));
        if (polled == 0) {
            ++idle;  // an idle read: nothing for idle_time
            continue;
        }
        if (polled < 0 && errno == EINTR) continue;
        char piece[read_piece];
        // The last read asks for no more than the bound leaves room for.
        const ssize_t n =
            polled < 0 ? -1 : ::read(fd, piece, std::min(sizeof piece, max_received - text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Readiness that a read then denies counts as an idle read.
            if (errno != EAGAIN) std::this_thread::sleep_for(failed_read_pause);
            ++idle;
        } else if (n == 0) {
            ++idle;  // the end of the line's input (hung up)
        } else {
            text.append(piece, static_cast<std::size_t>(n));
            idle = 0;
        }
    }
    return text;
}

bool prompt_found(const std::string& text) {
    static const std::regex prompt(R"(\s?\(nqe-ka-41w(-.)?\))", std::regex::ECMAScript);
    return std::regex_search(text, prompt);
}

}  // namespace boot_console
