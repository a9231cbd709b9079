#include "kesta-device-handler/cn9130_reset_device.hh"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

// What a file that is no character device is, for the start's error.
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

// Non-blocking: the open of a FIFO or a tty without carrier waits for
// nothing. Whatever is not a character device is refused here, before the
// daemon serves, rather than failing every request afterwards.
cn9130_reset_device::cn9130_reset_device(const char* device_path)
    : fd(::open(device_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    if (!fd)
        throw std::system_error(errno, std::generic_category(),
                                std::string("Failed to open reset device file ") + device_path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(),
                                std::string("Failed to examine reset device file ") + device_path);
    if (!S_ISCHR(st.st_mode))
        throw std::system_error(ENODEV, std::generic_category(),
                                std::string("Reset device file ") + device_path + " is " +
                                    file_kind(st.st_mode) + ", not a character device");
}

cn9130_reset_device::~cn9130_reset_device() = default;

bool cn9130_reset_device::read_pin(cn9130_reset_device_gpio_addr_t addr) {
    reset_gpio_request_t request{addr, 0};
    if (::ioctl(fd.get(), RESET_GPIO_IOC_READ, &request) < 0)
        throw std::system_error(errno, std::generic_category(), "Failed to read pin value");
    return request.level != 0;
}

void cn9130_reset_device::set_pin(cn9130_reset_device_gpio_addr_t addr) {
    // The driver reads only the line; the level word stays at the neutral 0.
    reset_gpio_request_t request{addr, 0};
    if (::ioctl(fd.get(), RESET_GPIO_IOC_SET, &request) < 0)
        throw std::system_error(errno, std::generic_category(), "Failed to set pin value");
}
