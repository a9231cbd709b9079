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
#include <string>
#include <system_error>
#include <vector>

namespace {

using emulator = testbed::reset_device_emulator;

// Descriptors of this process whose target is `path`.
std::vector<int> descriptors_of(const std::string& path) {
    std::vector<int> fds;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;  // the descriptor may be closed meanwhile
        if (std::filesystem::read_symlink(fd.path(), ec) == path && !ec)
            fds.push_back(std::stoi(fd.path().filename().string()));
    }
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

// A plain file shows how the device is opened and that the destructor
// releases the descriptor.
TEST(ResetDeviceOpen, OpensReadOnlyWithNoOtherFlagsAndClosesOnDestruction) {
    char dir_template[] = "/tmp/kesta-reset-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/cn9130-reset";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0444);  // read-only for opens
    ASSERT_GE(fd, 0);
    ::close(fd);

    {
        cn9130_reset_device dev(path.c_str());
        const auto fds = descriptors_of(path);
        ASSERT_EQ(fds.size(), 1u);
        const int flags = ::fcntl(fds[0], F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        // The kernel adds O_LARGEFILE on 64-bit; nothing else may be set.
        EXPECT_EQ(flags & ~(O_ACCMODE | 0100000), 0) << std::oct << flags;
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), 0) << "close-on-exec set";
    }
    EXPECT_TRUE(descriptors_of(path).empty());
    ::unlink(path.c_str());
    ::rmdir(dir_template);
}

}  // namespace
