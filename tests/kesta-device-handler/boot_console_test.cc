#include "kesta-device-handler/boot_console.hh"
#include "test_support.hh"
#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kesta_test::expect_dh_error;

TEST(PromptPattern, FindsTheModelWordInParenthesesAnywhere) {
    const struct {
        const char* text;
        bool found;
    } cases[] = {
        {"(nqe-ka-41w)", true},
        {"(nqe-ka-41w) ", true},
        {"=> (nqe-ka-41w)", true},
        {"\r\n<INTERRUPT>\r\n(nqe-ka-41w) ", true},
        {"boot output\tnqe (nqe-ka-41w-a)# ", true},
        {"(nqe-ka-41w--)", true},
        {"(nqe-ka-41w-ab)", false},
        {"(nqe-ka-41wx)", false},
        {"(nqe-ka-41w-)", false},
        {"nqe-ka-41w login: ", false},
        {"(NQE-KA-41W)", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot_console::prompt_found(c.text), c.found) << '"' << c.text << '"';
    // Bytes after a NUL still count.
    EXPECT_TRUE(boot_console::prompt_found(std::string("\0x (nqe-ka-41w)", 15)));
}

// A console on a pseudo-terminal: `fd` is the side the watcher uses, `master`
// the far end where the boot loader would sit.
class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        master = bed.add_tty("ttykestatest0");
        fd = ::open("/dev/ttykestatest0", O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }

    // Everything the master side receives within `quiet` of silence.
    std::string drain_master(std::chrono::milliseconds quiet = 500ms) {
        std::string got;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return got;
            char buf[256];
            const auto n = ::read(master, buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

    testbed::umockdev_bed bed;
    int master = -1;
    int fd = -1;
};

TEST_F(Console, ConfigureSetsRawEightBitLineAndKeepsOtherSettings) {
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_iflag |= IXANY | INLCR | IGNCR | ICRNL | IXON | ISTRIP;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE;
    before.c_cflag |= PARENB | CSTOPB | HUPCL;
    before.c_cc[VINTR] = 0x11;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);

    boot_console::configure_tty(fd);

    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B115200));
    EXPECT_EQ(after.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON),
              0u);
    EXPECT_EQ(after.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 5);
    // Untouched: flags outside the lists and the control characters.
    EXPECT_NE(after.c_iflag & IXANY, 0u);
    EXPECT_NE(after.c_oflag & ONLCR, 0u);
    EXPECT_NE(after.c_lflag & ECHOE, 0u);
    EXPECT_NE(after.c_cflag & HUPCL, 0u);
    EXPECT_EQ(after.c_cc[VINTR], 0x11);

    // A read time-out of zero would turn every read into a busy poll.
    boot_console::configure_tty(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(after.c_cc[VTIME], 1);
}

TEST(ConsoleConfigure, FailsOnSomethingThatIsNoTerminal) {
    expect_dh_error([] { boot_console::configure_tty(-1); }, -EBADF, "tcgetattr");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    expect_dh_error([&] { boot_console::configure_tty(pipe_fds[0]); }, -ENOTTY, "tcgetattr");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(Console, WriteSendsAllBytesAndReturnsTheCount) {
    boot_console::configure_tty(fd);
    EXPECT_EQ(boot_console::write_tty(fd, "\x03"), 1u);
    EXPECT_EQ(boot_console::write_tty(fd, "boot\n"), 5u);
    EXPECT_EQ(drain_master(),
              "\x03"
              "boot\n");
}

TEST(ConsoleWrite, FailedAndShortWritesAreErrors) {
    expect_dh_error([] { boot_console::write_tty(-1, "boot\n"); }, -22, "Failed to write to tty");

    // A non-blocking pipe with one page of room takes only part of a larger
    // write.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    const long room = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0);
    const std::string big(static_cast<std::size_t>(room) * 2, 'x');
    expect_dh_error([&] { boot_console::write_tty(pipe_fds[1], big); }, -22,
                    "Failed to write complete data");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// The reading tests run with idle reads of 0.1 s instead of the default
// 0.5 s; what counts is the number of idle reads.
constexpr unsigned char short_read_timeout = 1;
constexpr auto short_idle = 100ms;

std::string read_quickly(int fd) {
    return boot_console::read_tty(fd, 10, 500ms, boot_console::max_reading_time, short_idle);
}

TEST_F(Console, ReadOfASilentLineEndsEmptyAfterTenIdleReads) {
    boot_console::configure_tty(fd, short_read_timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_quickly(fd), "");
    // Ten 0.1 s idle reads in a row.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(Console, ReadKeepsGoingWhileDataArrivesBetweenIdleReads) {
    boot_console::configure_tty(fd, short_read_timeout);
    // Pauses of 0.6 s give about six idle reads each; together they pass ten,
    // so the reading only reaches the last piece if data sets the count back.
    std::thread far_end([this] {
        for (const char* piece : {"first ", "second ", "third"}) {
            (void)!::write(master, piece, std::strlen(piece));
            std::this_thread::sleep_for(600ms);
        }
    });
    const std::string text = read_quickly(fd);
    far_end.join();
    EXPECT_EQ(text, "first second third");
}

TEST_F(Console, ReadCollectsMoreThanOnePieceOfSixtyFourBytes) {
    boot_console::configure_tty(fd, short_read_timeout);
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "line " + std::to_string(i) + " of boot output\r\n";
    ASSERT_EQ(::write(master, long_text.data(), long_text.size()),
              static_cast<ssize_t>(long_text.size()));
    EXPECT_EQ(read_quickly(fd), long_text);
}

// Something else on the line (an operator's terminal program) may leave it
// set to wait for a byte (VMIN 1, no time-out): a silent console still ends
// the reading after its idle reads.
TEST_F(Console, ReadOfASilentLineEndsWhateverTheLinesSettings) {
    termios raw{};
    ASSERT_EQ(::tcgetattr(fd, &raw), 0);
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &raw), 0);
    // Should the read wait for a byte, one comes after a long while, so that
    // the test ends with a failure instead of hanging.
    std::atomic<bool> done{false};
    std::thread rescue([this, &done] {
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
        if (!done) (void)!::write(master, "!", 1);
    });
    const std::string text = read_quickly(fd);
    done = true;
    rescue.join();
    EXPECT_EQ(text, "");
}

// A console that trickles (a byte more often than the line's read time-out)
// never falls silent: the reading ends at its time limit with what came.
TEST_F(Console, TricklingOutputEndsTheReadingAtItsTimeLimit) {
    boot_console::configure_tty(fd, short_read_timeout);
    std::atomic<bool> stop{false};
    std::thread far_end([this, &stop] {
        while (!stop) {
            (void)!::write(master, ".", 1);
            std::this_thread::sleep_for(50ms);
        }
    });
    const std::string text = boot_console::read_tty(fd, 10, 500ms, 1s, short_idle);
    stop = true;
    far_end.join();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of('.'), std::string::npos) << text;
}

// Pieces that do not add up to the bound: the last read must take only what
// the bound leaves room for. Each piece is one record of a sequenced-packet
// socket, so each read returns exactly one piece.
TEST(ConsoleRead, EndlessOutputInUnevenPiecesStopsAtTheBound) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const std::string piece = "boot output that never ends\r\n";  // 29 bytes
    std::thread console([&] {
        while (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    const std::string text = boot_console::read_tty(fds[0], 1);
    ::shutdown(fds[0], SHUT_RDWR);
    console.join();
    ::close(fds[0]);
    ::close(fds[1]);

    ASSERT_EQ(text.size(), boot_console::max_received);
    for (std::size_t at = 0; at < text.size(); at += piece.size())
        ASSERT_EQ(std::string_view(text).substr(at, piece.size()),
                  std::string_view(piece).substr(0, text.size() - at));
}

}  // namespace
