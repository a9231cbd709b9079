#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace {

struct record {
    std::uint32_t addr;
    std::uint32_t level;
};
constexpr unsigned long read_request = _IOR('t', 0, record);
constexpr unsigned long write_request = _IOW('t', 1, record);

TEST(UmockdevBed, IoctlHandlerSeesTheRecordAndAnswersOrFails) {
    testbed::umockdev_bed bed;
    std::vector<std::pair<unsigned long, std::vector<std::uint8_t>>> seen;
    bed.add_ioctl_device("bed-test-gpio", "10:201",
                         [&seen](unsigned long request, std::vector<std::uint8_t>& arg) {
                             seen.emplace_back(request, arg);
                             if (request == write_request) return EBUSY;
                             arg[4] = 7;  // level of a read
                             return 0;
                         });
    const int fd = ::open("/dev/bed-test-gpio", O_RDONLY);
    ASSERT_GE(fd, 0) << std::generic_category().message(errno);

    record r{3, 0};
    ASSERT_EQ(::ioctl(fd, read_request, &r), 0) << std::generic_category().message(errno);
    EXPECT_EQ(r.addr, 3u);
    EXPECT_EQ(r.level, 7u);

    r = {5, 0};
    EXPECT_EQ(::ioctl(fd, write_request, &r), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(r.level, 0u);  // a failed request writes nothing back
    ::close(fd);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, read_request);
    EXPECT_EQ(seen[0].second, (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seen[1].first, write_request);
    EXPECT_EQ(seen[1].second, (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UmockdevBed, TtyCarriesBytesBothWays) {
    testbed::umockdev_bed bed;
    const int master = bed.add_tty("ttybedtest0");
    const int fd = ::open("/dev/ttybedtest0", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::generic_category().message(errno);

    ASSERT_EQ(::write(fd, "ping", 4), 4);
    std::string got;
    while (got.size() < 4) {
        pollfd p{master, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no bytes reached the master side";
        std::array<char, 16> buf{};
        const auto n = ::read(master, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.substr(0, 4), "ping");
    ::close(fd);
}

}  // namespace
