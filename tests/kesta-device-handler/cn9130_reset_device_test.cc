#include "kesta-device-handler/cn9130_reset_device.hh"
#include "testbed/kesta/reset_device_emulator.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

using emulator = testbed::reset_device_emulator;

// The descriptors of this process and their targets, but for the listing's
// own.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;  // the descriptor may be closed meanwhile
        const std::string target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.rfind("/proc/", 0) != 0)
            fds.emplace(std::stoi(fd.path().filename().string()), target);
    }
    return fds;
}

// The descriptors in `now` that are not in `before` and name a device node
// (umockdev keeps a socket of its own beside an emulated device's).
std::vector<int> added_devices(const std::map<int, std::string>& before,
                               const std::map<int, std::string>& now) {
    std::vector<int> fds;
    for (const auto& [fd, target] : now)
        if (before.find(fd) == before.end() && target.rfind("/dev/", 0) == 0) fds.push_back(fd);
    return fds;
}

void expect_system_error(const std::function<void()>& fn, int err, const std::string& what) {
    try {
        fn();
        ADD_FAILURE() << "no system_error thrown, expected: " << what;
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(err, std::generic_category()));
        EXPECT_EQ(std::string(e.what()), what);
    }
}

class ResetDevice : public ::testing::Test {
  protected:
    testbed::umockdev_bed bed;
    emulator device{bed};
};

TEST_F(ResetDevice, ReadReportsNonzeroLevelsAsHigh) {
    cn9130_reset_device dev("/dev/cn9130-reset");
    const struct {
        std::uint32_t level;
        bool expected;
    } cases[] = {{0, false}, {1, true}, {2, true}, {0x80000000u, true}, {0, false}};
    for (const auto& c : cases) {
        device.set_level(0, c.level);
        EXPECT_EQ(dev.read_pin(cn9130_reset_line_0), c.expected) << "level " << c.level;
    }
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& r : requests) {
        EXPECT_EQ(r.number, 0x80086300u);
        EXPECT_EQ(r.addr, 0u);
    }
}

TEST_F(ResetDevice, SetSendsTheLineWithANeutralLevelWord) {
    device.set_level(3, 1);
    cn9130_reset_device dev("/dev/cn9130-reset");
    dev.set_pin(static_cast<cn9130_reset_device_gpio_addr_t>(3));
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, 0x40086301u);
    EXPECT_EQ(requests[0].addr, 3u);
    EXPECT_EQ(requests[0].level, 0u);
    EXPECT_EQ(requests[0].error, 0);
}

TEST_F(ResetDevice, RejectedRequestsRaiseTheirErrorAndLaterRequestsStillWork) {
    cn9130_reset_device dev("/dev/cn9130-reset");
    const auto line_7 = static_cast<cn9130_reset_device_gpio_addr_t>(7);
    expect_system_error([&] { dev.read_pin(line_7); }, EINVAL,
                        "Failed to read pin value: Invalid argument");
    expect_system_error([&] { dev.set_pin(line_7); }, EINVAL,
                        "Failed to set pin value: Invalid argument");

    device.fail_with(EIO);
    expect_system_error([&] { dev.read_pin(cn9130_reset_line_0); }, EIO,
                        "Failed to read pin value: Input/output error");
    device.fail_with(0);

    device.set_level(0, 1);
    EXPECT_TRUE(dev.read_pin(cn9130_reset_line_0));
    EXPECT_NO_THROW(dev.set_pin(cn9130_reset_line_0));
}

TEST(ResetDeviceOpen, MissingDeviceFailsWithTheSystemText) {
    expect_system_error([] { cn9130_reset_device dev("/dev/cn9130-reset-absent"); }, ENOENT,
                        "Failed to open reset device file /dev/cn9130-reset-absent: No such file "
                        "or directory");
}

// The emulated device is a character device (under umockdev, a
// pseudo-terminal's slave side).
TEST_F(ResetDevice, OpensReadOnlyWithoutWaitingAndClosesOnDestruction) {
    const auto before = open_descriptors();
    {
        cn9130_reset_device dev("/dev/cn9130-reset");
        const auto fds = added_devices(before, open_descriptors());
        ASSERT_EQ(fds.size(), 1u);
        const int flags = ::fcntl(fds[0], F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        // The kernel adds O_LARGEFILE on 64-bit; nothing but O_NONBLOCK may be
        // set beside it.
        EXPECT_EQ(flags & ~(O_ACCMODE | 0100000), O_NONBLOCK) << std::oct << flags;
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC) << "a child would inherit the device";
    }
    // umockdev's own sockets come and go as it pleases: the device's
    // descriptor is what must be gone.
    EXPECT_EQ(added_devices(before, open_descriptors()), std::vector<int>{});
}

// A device path that names another kind of file is refused at once, with its
// kind, and leaves no descriptor behind.
TEST(ResetDeviceOpen, RefusesWhatIsNoCharacterDevice) {
    char dir_template[] = "/tmp/kesta-reset-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string fifo = dir + "/fifo";
    const std::string file = dir + "/file";
    const std::string empty_dir = dir + "/dir";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "1", 1), 1);
        ::close(fd);
    }
    ASSERT_EQ(::mkdir(empty_dir.c_str(), 0700), 0);
    // A writer on the FIFO, so that an open that waits for one returns and
    // the test fails rather than hangs.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    const struct {
        std::string path;
        const char* kind;
    } cases[] = {{fifo, "a FIFO"}, {empty_dir, "a directory"}, {file, "a regular file"}};
    const auto before = open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_system_error([&] { cn9130_reset_device dev(c.path.c_str()); }, ENODEV,
                            "Reset device file " + c.path + " is " + c.kind +
                                ", not a character device: No such device");
        EXPECT_EQ(open_descriptors(), before) << "descriptor left open";
    }

    ::close(writer);
    ::unlink(fifo.c_str());
    ::unlink(file.c_str());
    ::rmdir(empty_dir.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
