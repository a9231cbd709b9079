#include "kesta-device-handler/boot_console.hh"

#include "common/dh_error.hh"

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
constexpr auto pause_after_write = std::chrono::milliseconds(100);

}  // namespace

void configure_tty(int fd, unsigned char read_timeout_tenths) {
    termios tty{};
    if (const int result = ::tcgetattr(fd, &tty); result != 0)
        throw dh::api::dh_error(result, "tcgetattr");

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

    if (const int result = ::tcsetattr(fd, TCSANOW, &tty); result != 0)
        throw dh::api::dh_error(result, "tcsetattr");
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
    if (const int result = ::tcflush(fd, TCIFLUSH); result != 0)
        throw dh::api::dh_error(result, "tcflush");
}

std::string read_tty(int fd, unsigned int idle_reads, std::chrono::milliseconds failed_read_pause,
                     std::chrono::steady_clock::duration max_time) {
    std::string text;
    unsigned int idle = 0;
    const auto end = std::chrono::steady_clock::now() + max_time;
    while (idle < idle_reads && text.size() < max_received &&
           std::chrono::steady_clock::now() < end) {
        char piece[read_piece];
        // The last read asks for no more than the bound leaves room for.
        const ssize_t n = ::read(fd, piece, std::min(sizeof piece, max_received - text.size()));
        if (n < 0) {
            std::this_thread::sleep_for(failed_read_pause);
            ++idle;
        } else if (n == 0) {
            ++idle;  // the line's 0.5 s read time-out passed without data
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
