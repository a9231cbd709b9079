#include "kesta-device-handler/cn9130_reset_device.hh"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

cn9130_reset_device::cn9130_reset_device(const char* device_path)
    : fd(::open(device_path, O_RDONLY)) {
    if (!fd)
        throw std::system_error(errno, std::generic_category(),
                                std::string("Failed to open reset device file ") + device_path);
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
